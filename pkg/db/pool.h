#pragma once
// The connection pool: the process's one way into PostgreSQL.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/session.h"
#include "pkg/utils/error.h"

namespace quelta::db {

// Where and as whom to connect, as the settings give it. Each value is handed to
// libpq as one key/value pair, never spliced into a connection text, so any
// character (a blank or a quote in the password) arrives as written.
struct ConnectParams {
  std::string host = "localhost";
  int port = 5432;
  std::string dbname;
  std::string user;
  std::string password;
  std::string sslmode = "prefer";
};

// The key/value pairs a connection is opened with: the parameters above (empty
// ones left out, so libpq's own defaults apply), "options" = "-c TimeZone=UTC
// -c DateStyle=ISO" (times in columns without a zone are then read and written
// as UTC, all times in the ISO form) and a connect time-out of 10 seconds.
std::vector<std::pair<std::string, std::string>> ConnectionKeywords(const ConnectParams& params);

struct PoolOptions {
  // Connections opened at most; more callers wait for a free one. The HTTP worker
  // pool has up to 64 threads, most of which hold a connection only briefly.
  std::size_t max_connections = 16;
  // How long a caller waits for a free connection before failing.
  std::chrono::milliseconds acquire_timeout{30000};
  // Stamped into saved flows as their definition version.
  std::string build_version;
  // Server notices go to the debug log when set; they are dropped otherwise.
  // Never to standard error.
  bool log_notices = true;
};

// A bounded pool of connections, opened on demand. Thread-safe: any thread may run
// statements through it at once; each statement or transaction holds one
// connection for its length. A connection that breaks is dropped, not reused.
class Pool final : public Handle {
 public:
  // Opens the pool and its first connection, so a database that cannot be reached
  // fails here: the error is libpq's text ("connection to server at ... failed: ...").
  static Result<std::shared_ptr<Pool>> Open(const ConnectParams& params, PoolOptions options = {});

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<void> Script(std::string_view sql) override;
  Result<void> Transaction(const std::function<Result<void>(Handle&)>& fn) override;
  const std::string& BuildVersion() const override;

  // Runs `fn` with a handle bound to one connection for its whole length (session
  // state such as advisory locks stays with it). Its statements commit one by
  // one. Gives `fn`'s result, or the error of getting a connection.
  Result<void> WithConnection(const std::function<Result<void>(Handle&)>& fn);

  // Opens a session of its own on the pool's database, outside the pool's bound
  // (LISTEN, session locks, the run history's COPY), shown as `applicationName` in
  // pg_stat_activity: libpq's text when it cannot connect.
  Result<std::unique_ptr<Session>> OpenSession(std::string_view applicationName = kSessionApplicationName) const;

  // The number of connections open now (idle and in use).
  std::size_t OpenConnections() const;

  struct Usage {
    std::size_t open = 0;     // idle and in use
    std::size_t in_use = 0;   // lent to a caller
    std::size_t waiting = 0;  // callers waiting for one to come free
  };
  Usage CurrentUsage() const;

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelta::db
