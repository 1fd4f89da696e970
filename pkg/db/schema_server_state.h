#pragma once
// Table `server_state`: named JSON values kept by the server: "instance_id", a
// JSON string holding the instance's UUID, and one heartbeat per running server.

#include <string>
#include <string_view>
#include <tuple>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::db {

inline constexpr std::string_view kStateInstanceId = "instance_id";

// One server-state row. A plain value.
struct SchemaServerState {
  Uuid Id;
  std::string Key;
  RawJson Value;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  static constexpr std::string_view TableName() { return "server_state"; }
  static constexpr auto DbColumns() {
    using R = SchemaServerState;
    return std::tuple{Col("id", &R::Id, kHasDefault), Col("key", &R::Key),
                      Col("value", &R::Value, kDefaultNull), Col("created_at", &R::CreatedAt, kHasDefault),
                      Col("updated_at", &R::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    using R = SchemaServerState;
    return std::tuple{utils::Field("id", &R::Id), utils::Field("key", &R::Key), utils::Field("value", &R::Value),
                      utils::Field("created_at", &R::CreatedAt), utils::Field("updated_at", &R::UpdatedAt)};
  }
};

// Create: none. Update: stamps UpdatedAt.
Result<void> BeforeUpdate(Handle& h, SchemaServerState& state);

// Stores the JSON of `value` under `key` with plain statements: updates the row
// (value and updated_at = now()) when the key exists, else inserts one. Fails with
// "db is required", "key is required", the encoder's error, "failed to update
// server state" / "failed to insert server state" when not exactly one row
// changed, or the database's error. Probe and write are not atomic: meant for
// start-up.
Result<void> SetStateValue(Handle* h, std::string_view key, const Json& value);

// The JSON text stored under a key, and whether a row exists.
struct StateValue {
  std::string json;  // empty when the row's value is SQL null
  bool found = false;
};

// Reads the first row with `key`; a missing row is no error (found false). Fails
// with "db is required", "key is required" or the database's error.
Result<StateValue> GetStateValueString(Handle* h, std::string_view key);

// Reads "instance_id"; a stored JSON string that is a UUID is returned as it is.
// A missing row, JSON null, an empty value or a text that is no UUID is replaced
// by a new random UUID, stored as a JSON string and returned. A stored value that
// is no JSON string (a number, say) is an error, as are read and store errors.
Result<std::string> GetStateInstanceId(Handle* h);

// ---- Heartbeats of the servers sharing the database ----
//
// Each running server keeps one row under "heartbeat:" + its server id, its value
// {"instance_id": ..., "started_at": ...}, and refreshes its updated_at every few
// seconds. The database's clock decides, so servers with skewed clocks agree.

// A heartbeat counts a server as live for this long after its last refresh.
inline constexpr int kHeartbeatLiveSeconds = 20;
// A heartbeat not refreshed for this long is deleted by any server.
inline constexpr int kHeartbeatExpirySeconds = 60;

// Inserts or refreshes this server's row, deletes expired rows of others, and
// gives the number of live servers (this one included). The database's error otherwise.
Result<std::int64_t> BeatHeartbeat(Handle& h, std::string_view serverId, std::string_view instanceId,
                                   std::string_view startedAt);
// Deletes this server's row (at shutdown); a missing row is no error.
Result<void> DeleteHeartbeat(Handle& h, std::string_view serverId);

}  // namespace quelta::db
