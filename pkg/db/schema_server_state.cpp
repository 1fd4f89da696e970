/*
 * Reads and writes named JSON values in server_state. The instance id is read first and, when no
 * usable one is stored, created and stored, with a second read if storing fails. Heartbeats live
 * in the same table under their own key prefix; each beat refreshes the server's row, removes
 * stale ones and counts the live ones, in that order.
 */
#include "pkg/db/schema_server_state.h"

#include "pkg/db/stamp.h"

namespace quelta::db {

Result<void> BeforeUpdate(Handle&, SchemaServerState& state) {
  state.UpdatedAt = Now();
  return {};
}

Result<void> SetStateValue(Handle* h, std::string_view key, const Json& value) {
  if (!h) return Fail("db is required");
  if (key.empty()) return Fail("key is required");
  auto json = utils::WriteJson(value);
  if (!json) return std::unexpected(json.error());
  // PostgreSQL allows an empty select list; just whether a row exists matters here.
  auto rows = h->Query("SELECT FROM server_state WHERE key = $1", {std::string(key)});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) {
    auto n = h->Exec("UPDATE server_state SET value = $1, updated_at = now() WHERE key = $2",
                     {*json, std::string(key)});
    if (!n) return std::unexpected(n.error());
    // Zero rows here means the key was gone again after the probe.
    if (*n != 1) return Fail("failed to update server state");
    return {};
  }
  // ON CONFLICT (key) in BeatHeartbeat needs a unique key, so if another server inserted this key
  // after the probe, the insert fails. GetStateInstanceId relies on that error.
  auto n = h->Exec("INSERT INTO server_state (key, value) VALUES ($1, $2)", {std::string(key), *json});
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return Fail("failed to insert server state");
  return {};
}

Result<StateValue> GetStateValueString(Handle* h, std::string_view key) {
  if (!h) return Fail("db is required");
  if (key.empty()) return Fail("key is required");
  auto row = First<SchemaServerState>(*h, "WHERE key = $1", {std::string(key)});
  if (!row) {
    if (IsNotFound(row.error())) return StateValue{};
    return std::unexpected(row.error());
  }
  return StateValue{row->Value.text, true};
}

namespace {

// The stored instance id; empty when none is stored or the stored value is no UUID.
Result<std::string> StoredInstanceId(Handle* h) {
  auto stored = GetStateValueString(h, kStateInstanceId);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->found || stored->json.empty()) return std::string();
  auto value = utils::ReadJson(stored->json);
  if (!value) return std::unexpected(value.error());
  // JSON null passes this check and ends as an empty result below, like a string that is no UUID,
  // so the caller makes a new id. A number such as 42 stops with an error and is not overwritten.
  if (!value->is_null() && !value->is_string()) return Fail("instance_id is not a JSON string: " + stored->json);
  if (value->is_string() && IsUuid(value->get_ref<const std::string&>())) return value->get<std::string>();
  return std::string();
}

}  // namespace

Result<std::string> GetStateInstanceId(Handle* h) {
  auto stored = StoredInstanceId(h);
  if (!stored || !stored->empty()) return stored;
  const std::string id = Uuid::NewV4().ToString();
  auto ok = SetStateValue(h, kStateInstanceId, Json(id));
  if (!ok) {
    // A server started at the same time may have stored its id first: that one holds.
    auto other = StoredInstanceId(h);
    if (other && !other->empty()) return other;
    return std::unexpected(ok.error());
  }
  return id;
}

// ---- Heartbeats ----

namespace {
// The LIKE 'heartbeat:%' patterns below must match this prefix. The instance id's key lies outside
// it, so expiry never deletes it.
std::string HeartbeatKey(std::string_view serverId) { return "heartbeat:" + std::string(serverId); }
}  // namespace

Result<std::int64_t> BeatHeartbeat(Handle& h, std::string_view serverId, std::string_view instanceId,
                                   std::string_view startedAt) {
  auto value = utils::WriteJson(Json::object({{"instance_id", std::string(instanceId)}, {"started_at", std::string(startedAt)}}));
  if (!value) return std::unexpected(value.error());
  auto beat = h.Exec(
      "INSERT INTO server_state (key, value) VALUES ($1, $2::jsonb) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
      {HeartbeatKey(serverId), *value});
  if (!beat) return std::unexpected(beat.error());
  // With limits of 60 and 20 seconds, a row last refreshed 30 seconds ago is kept but not counted.
  auto expired = h.Exec(
      "DELETE FROM server_state WHERE key LIKE 'heartbeat:%' AND updated_at < now() - make_interval(secs => $1)",
      {std::to_string(kHeartbeatExpirySeconds)});
  if (!expired) return std::unexpected(expired.error());
  auto live = h.Query(
      "SELECT count(*) FROM server_state WHERE key LIKE 'heartbeat:%' AND updated_at > now() - make_interval(secs => $1)",
      {std::to_string(kHeartbeatLiveSeconds)});
  if (!live) return std::unexpected(live.error());
  return std::stoll(live->values.at(0).at(0).value_or("0"));
}

Result<void> DeleteHeartbeat(Handle& h, std::string_view serverId) {
  // Deleting the row takes the server out of the next count at once, not after 20 seconds.
  auto done = h.Exec("DELETE FROM server_state WHERE key = $1", {HeartbeatKey(serverId)});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace quelta::db
