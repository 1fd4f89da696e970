#pragma once
// A database session of its own: one connection outside the pool, for what must
// stay with one connection for a long time (LISTEN, a session advisory lock).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/utils/error.h"

namespace quelta::db {

// The channel every server of one database listens on for the notices of its peers.
inline constexpr std::string_view kClusterChannel = "quelta_cluster";

// The application name sessions show in pg_stat_activity.
inline constexpr std::string_view kSessionApplicationName = "quelta session";

// One notice received on a channel the session listens on.
struct Notice {
  std::string channel;
  std::string payload;
};

// One libpq connection opened with the pool's key/value parameters plus TCP
// keep-alives and a 10-second TCP time-out in both directions, so a peer that
// vanished (a server killed, a cable cut) is noticed within about 15 seconds and
// its session locks are freed. It shows as "quelta session" in pg_stat_activity
// unless opened with another name.
// Its statements commit one by one, as on a pool connection. Not thread-safe:
// one thread owns a session. A broken session stays broken (Broken() is true);
// the owner opens a new one.
class Session final : public Handle {
 public:
  // Opens the connection: libpq's text on failure (kUnavailable).
  static Result<std::unique_ptr<Session>> Open(const std::vector<std::pair<std::string, std::string>>& keywords,
                                               std::string_view applicationName = kSessionApplicationName);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement with bound parameters; errors as Handle::Query gives them
  // (kUnavailable for a broken connection).
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  // A script of statements without parameters; fails like Query.
  Result<void> Script(std::string_view sql) override;
  // `fn` between BEGIN and COMMIT (ROLLBACK when it fails).
  Result<void> Transaction(const std::function<Result<void>(Handle&)>& fn) override;
  // Appends rows to `table` with one COPY ... FROM STDIN in the binary form:
  // `columns` names the columns (fixed texts of the program, quoted as they must
  // appear, never values), `rows` holds the rows for them (BinaryRows). Stores all
  // rows or none (in the transaction in progress, else in one of its own); fails
  // like Query (kInvalid for a field the database cannot read).
  Result<void> CopyBinary(std::string_view table, const std::vector<std::string>& columns, std::string_view rows);
  // Sessions save no flows: empty.
  const std::string& BuildVersion() const override;
  // LISTEN on `channel` (quoted as an identifier by libpq).
  Result<void> Listen(std::string_view channel);
  // Waits up to `timeout` for notices and gives every notice received so far
  // (none when the time ran out). kUnavailable when the connection broke.
  Result<std::vector<Notice>> Wait(std::chrono::milliseconds timeout);
  // Whether the connection is known to be lost.
  bool Broken() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends a notice on `channel` through `h` (pg_notify with bound parameters, so
// any payload arrives as written); delivered to listeners when the statement's
// transaction commits. Payloads above 7999 bytes are refused by the database.
Result<void> Notify(Handle& h, std::string_view channel, std::string_view payload);

}  // namespace quelta::db
