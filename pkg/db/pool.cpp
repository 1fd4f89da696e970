/*
 * Lends a bounded number of PostgreSQL connections to callers and turns the driver's exceptions
 * into Result errors. A call on Pool goes through Impl::With, which acquires a connection, wraps
 * it in a ConnectionHandle for the statement or transaction, and releases it afterwards.
 * Statements with parameters end in RunParams, which copies the driver's result into Rows. The
 * idle list and the counters share one mutex, which is not held while a connection is opened or a
 * statement runs.
 */
#include "pkg/db/pool.h"


#include <libpq-fe.h>
#include <pqxx/pqxx>
#include <pqxx/tablewriter>

#include "pkg/db/sql_state.h"
#include "pkg/utils/log.h"
#include "pkg/utils/mutex.h"

namespace quelta::db {
namespace {

// Opens the libpq connection from key/value pairs (PQconnectdbParams) instead of
// the connection text that pqxx's own policies parse. Belongs to one connection.
class KeywordPolicy final : public pqxx::connectionpolicy {
 public:
  // The base class gets no connection text, because do_startconnect works from `keywords_` alone.
  explicit KeywordPolicy(std::vector<std::pair<std::string, std::string>> keywords)
      : pqxx::connectionpolicy(std::string()), keywords_(std::move(keywords)) {}

  // A handle that already exists is returned as it is, so a repeated call opens no second
  // connection. Failure leaves by exception, as pqxx expects, and Guard makes an error value of
  // it.
  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    // These arrays only borrow the strings in `keywords_`, which outlive the call to libpq.
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : keywords_) {
      keys.push_back(key.c_str());
      values.push_back(value.c_str());
    }
    // libpq finds the end of both lists by a null key.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 makes libpq take dbname literally; otherwise a name containing "=" could be
    // expanded as a whole connection string.
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!conn) throw std::bad_alloc();
    // A failed attempt still yields a PGconn that must be freed, and its message belongs to it, so
    // the text is copied before PQfinish.
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      throw pqxx::broken_connection(message);
    }
    return conn;
  }

 private:
  std::vector<std::pair<std::string, std::string>> keywords_;
};

// Server notices ("relation ... already exists, skipping") go to the debug log,
// or nowhere, instead of the driver's default, standard error.
class NoticeToLog final : public pqxx::errorhandler {
 public:
  NoticeToLog(pqxx::connection_base& conn, bool enabled) : pqxx::errorhandler(conn), enabled_(enabled) {}
  // pqxx asks the newest handler first and goes on to older ones unless it returns false.
  // Returning false in both cases is what keeps notices from the default handler, even when
  // logging is off.
  bool operator()(const char message[]) noexcept override {
    if (!enabled_) return false;
    std::string_view text(message);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    log::Debug("[db] notice", {log::Field("notice", text)});
    return false;
  }

 private:
  bool enabled_;
};

// A pqxx connection opened through KeywordPolicy; used by one thread at a time
// (the pool hands it out to one caller only).
class Connection final : public pqxx::connection_base {
 public:
  // The base is constructed before `policy_` and merely takes a reference to it. The connection
  // can therefore be opened only in the body, by init(), once the policy exists.
  Connection(std::vector<std::pair<std::string, std::string>> keywords, bool log_notices)
      : pqxx::connection_base(policy_), policy_(std::move(keywords)) {
    init();
    notices_ = std::make_unique<NoticeToLog>(*this, log_notices);
  }
  // Both steps must happen here: members are destroyed before the base destructor runs, and
  // closing still needs `policy_`. The notice handler goes first, while the connection it is
  // registered with is intact.
  ~Connection() noexcept {
    notices_.reset();
    close();
  }

 private:
  KeywordPolicy policy_;
  std::unique_ptr<NoticeToLog> notices_;
};

// The database's text without the severity prefix and the detail lines, with the
// SQLSTATE, which operators can look up.
std::string SqlErrorText(const pqxx::sql_error& e) {
  // 'ERROR:  relation "a" already exists' followed by detail lines becomes 'relation "a" already
  // exists (SQLSTATE 42P07)'. The prefix is 8 characters long, counting its two blanks; a text
  // with another prefix keeps it.
  std::string text = e.what();
  if (text.starts_with("ERROR:  ")) text.erase(0, 8);
  if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  if (!e.sqlstate().empty()) text += " (SQLSTATE " + e.sqlstate() + ")";
  return text;
}

std::string TrimmedWhat(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The constraint a refused statement names ('... violates foreign key constraint
// "fk_link_flow_id" on table "link"'), or "" when it names none. The driver hands
// out no field for it, so the text is read here, once, where it is made.
std::string ConstraintName(std::string_view what) {
  // The name is what stands between this marker and the next quote, fk_link_flow_id in the example
  // above. A text worded differently, or with no closing quote, gives "".
  constexpr std::string_view kMarker = "constraint \"";
  const auto at = what.find(kMarker);
  if (at == std::string_view::npos) return "";
  const auto begin = at + kMarker.size();
  const auto end = what.find('"', begin);
  return end == std::string_view::npos ? "" : std::string(what.substr(begin, end - begin));
}

// Runs `body`, turning every exception of the driver into an error value.
template <class T, class Body>
Result<T> Guard(Body&& body) {
  // The two driver types come before std::exception, which would otherwise catch them and lose the
  // distinction between a lost connection, an SQL error with its state, and the rest.
  try {
    return body();
  } catch (const pqxx::broken_connection& e) {
    return Fail(TrimmedWhat(e), ErrorCode::kUnavailable);
  } catch (const pqxx::sql_error& e) {
    const ErrorCode code = SqlStateCode(e.sqlstate());
    const bool refused = code == ErrorCode::kConflict || code == ErrorCode::kRefused;
    // A constraint is looked for only when the statement was refused or conflicted; with other
    // codes the field stays empty.
    std::string constraint = refused ? ConstraintName(e.what()) : "";
    return std::unexpected(Error{SqlErrorText(e), code, std::move(constraint)});
  } catch (const std::exception& e) {
    return Fail(TrimmedWhat(e), ErrorCode::kInternal);
  }
}

// Copies names and values out, so the Rows stay valid after the driver's result and its connection
// are gone.
Rows ToRows(const pqxx::result& r) {
  Rows rows;
  const auto columns = static_cast<std::size_t>(r.columns());
  rows.columns.reserve(columns);
  for (std::size_t c = 0; c < columns; ++c) rows.columns.emplace_back(r.column_name(static_cast<pqxx::row::size_type>(c)));
  rows.values.reserve(r.size());
  for (const auto& row : r) {
    std::vector<Param> values;
    values.reserve(columns);
    for (const auto& field : row) {
      // SQL NULL becomes nullopt, while an empty text becomes an empty string, so callers can tell
      // them apart.
      if (field.is_null()) values.emplace_back(std::nullopt);
      else values.emplace_back(std::string(field.c_str(), field.size()));
    }
    rows.values.push_back(std::move(values));
  }
  rows.affected = static_cast<std::int64_t>(r.affected_rows());
  return rows;
}

Result<Rows> RunParams(pqxx::transaction_base& tx, std::string_view sql, const Params& params) {
  return Guard<Rows>([&]() -> Result<Rows> {
    std::vector<const char*> values;
    values.reserve(params.size());
    // Pointers are borrowed from `params` for the length of the call; a null pointer sends SQL
    // NULL.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return ToRows(tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values)));
  });
}

// A transaction in progress; statements join it. Used by the thread that opened it.
class TxHandle final : public Handle {
 public:
  TxHandle(pqxx::transaction_base& tx, const std::string& version) : tx_(tx), version_(version) {}
  Result<Rows> Query(std::string_view sql, const Params& params) override { return RunParams(tx_, sql, params); }
  Result<void> Script(std::string_view sql) override {
    return Guard<void>([&]() -> Result<void> {
      // Sent without parameters, because PostgreSQL accepts several statements in one text only
      // that way; Query is limited to one.
      tx_.exec(std::string(sql));
      return {};
    });
  }
  // A nested transaction joins the outer one without a savepoint. An error from `fn` undoes
  // nothing by itself: the outer function must return it too for the whole to be rolled back.
  Result<void> Transaction(const std::function<Result<void>(Handle&)>& fn) override { return fn(*this); }
  const std::string& BuildVersion() const override { return version_; }

 private:
  pqxx::transaction_base& tx_;
  const std::string& version_;
};

// One connection; each statement commits on its own. Used by one thread at a time.
class ConnectionHandle final : public Handle {
 public:
  ConnectionHandle(Connection& conn, const std::string& version) : conn_(conn), version_(version) {}
  Result<Rows> Query(std::string_view sql, const Params& params) override {
    return Guard<Rows>([&]() -> Result<Rows> {
      // Sends no BEGIN, so the statement commits by itself. The outer Guard covers this
      // constructor; RunParams already guards the statement.
      pqxx::nontransaction tx(conn_);
      return RunParams(tx, sql, params);
    });
  }
  Result<void> Script(std::string_view sql) override {
    return Guard<void>([&]() -> Result<void> {
      pqxx::nontransaction tx(conn_);
      // PostgreSQL runs a text of several statements as one implicit transaction unless it holds
      // transaction commands of its own, so a failing statement also undoes those before it.
      tx.exec(std::string(sql));
      return {};
    });
  }
  Result<void> Transaction(const std::function<Result<void>(Handle&)>& fn) override {
    return Guard<void>([&]() -> Result<void> {
      pqxx::work tx(conn_);
      TxHandle handle(tx, version_);
      // If `fn` throws, the destructor of `tx` rolls back and Guard returns the error; an error
      // returned normally takes the abort below.
      auto result = fn(handle);
      if (!result) {
        tx.abort();
        return result;
      }
      // The commit can fail as well, for instance on a deferred constraint. Inside Guard that
      // becomes the transaction's result.
      tx.commit();
      return {};
    });
  }
  const std::string& BuildVersion() const override { return version_; }

 private:
  Connection& conn_;
  const std::string& version_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> ConnectionKeywords(const ConnectParams& params) {
  std::vector<std::pair<std::string, std::string>> out;
  // With only dbname "app" set and the other parameters at their defaults, the result is host,
  // port, dbname, sslmode, options and connect_timeout; user and password are left out.
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) out.emplace_back(key, value);
  };
  add("host", params.host);
  if (params.port > 0) out.emplace_back("port", std::to_string(params.port));
  add("dbname", params.dbname);
  add("user", params.user);
  add("password", params.password);
  add("sslmode", params.sslmode);
  // Times are read in the ISO form whatever the server's own DateStyle is.
  out.emplace_back("options", "-c TimeZone=UTC -c DateStyle=ISO");
  out.emplace_back("connect_timeout", "10");
  return out;
}

struct Pool::Impl {
  // `keywords` and `options` are filled by Open before the pool is shared and only read
  // afterwards, so they need no lock.
  std::vector<std::pair<std::string, std::string>> keywords;
  PoolOptions options;

  mutable utils::Mutex mu;
  utils::CondVar freed;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(mu);
  // Counts idle and lent connections and those still being opened. It is at least idle.size(),
  // which CurrentUsage relies on when it subtracts.
  std::size_t open GUARDED_BY(mu) = 0;
  std::size_t waiting GUARDED_BY(mu) = 0;  // callers in Acquire waiting for a connection

  Result<std::unique_ptr<Connection>> Connect() {
    return Guard<std::unique_ptr<Connection>>(
        [&]() -> Result<std::unique_ptr<Connection>> { return std::make_unique<Connection>(keywords, options.log_notices); });
  }

  // Takes an idle connection, opens a new one while under the bound, or waits.
  Result<std::unique_ptr<Connection>> Acquire() {
    utils::MutexLock lock(mu);
    auto available = [&]() REQUIRES(mu) { return !idle.empty() || open < options.max_connections; };
    // A caller served at once raises and lowers this under one hold of the lock, so CurrentUsage
    // counts only those really waiting.
    ++waiting;
    // There is no queue: a newcomer may take a free connection before a woken waiter does, and the
    // waiter's condition is then checked again.
    const bool ready = available() || freed.WaitFor(lock, options.acquire_timeout, available);
    --waiting;
    if (!ready)
      return Fail("database connection pool exhausted: no connection free within " +
                      std::to_string(options.acquire_timeout.count()) + "ms",
                  ErrorCode::kUnavailable);
    if (!idle.empty()) {
      // The connection returned last is lent first.
      auto conn = std::move(idle.back());
      idle.pop_back();
      return conn;
    }
    // The place is claimed before the lock is dropped. With a bound of 16 and 15 open, the first
    // caller makes it 16 and a second one waits instead of opening a 17th.
    ++open;
    // Connecting can take seconds, and other threads must be able to take and return connections
    // meanwhile.
    lock.Unlock();
    auto conn = Connect();
    if (!conn) {
      // A failed attempt gives its claimed place back and wakes one waiter, who may then try to
      // connect.
      lock.Lock();
      --open;
      freed.NotifyOne();
    }
    return conn;
  }

  // Returns a connection; a broken one is closed and its place freed.
  void Release(std::unique_ptr<Connection> conn) {
    // Checking and closing happen before the lock is taken, so a slow close does not hold up other
    // callers.
    const bool healthy = conn->is_open();
    if (!healthy) conn.reset();
    utils::MutexLock lock(mu);
    if (healthy) idle.push_back(std::move(conn));
    else --open;
    // An idle connection and a freed place each let one waiter go on, so one is woken in both
    // cases.
    freed.NotifyOne();
  }

  Result<void> With(const std::function<Result<void>(Connection&)>& fn) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    // An error from `fn` does not skip Release: the connection goes back whatever the result says.
    auto result = fn(**conn);
    Release(std::move(*conn));
    return result;
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::Open(const ConnectParams& params, PoolOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->keywords = ConnectionKeywords(params);
  // With 0, `open < max_connections` would never hold, and once the first connection broke no
  // other could be opened.
  if (options.max_connections == 0) options.max_connections = 1;
  impl->options = std::move(options);
  auto first = impl->Connect();
  if (!first) return std::unexpected(first.error());
  {
    utils::MutexLock lock(impl->mu);  // no other thread sees the pool yet; the lock keeps the rule simple
    impl->idle.push_back(std::move(*first));
    impl->open = 1;
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Result<Rows> Pool::Query(std::string_view sql, const Params& params) {
  // With carries only Result<void>, so the rows or the statement's error travel in `out`. The
  // lambda itself reports success, which leaves `done` to say whether a connection was obtained;
  // the text set here is replaced as soon as the lambda runs.
  Result<Rows> out = Fail("no result");
  auto done = impl_->With([&](Connection& conn) -> Result<void> {
    out = ConnectionHandle(conn, impl_->options.build_version).Query(sql, params);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<void> Pool::Script(std::string_view sql) {
  return impl_->With([&](Connection& conn) { return ConnectionHandle(conn, impl_->options.build_version).Script(sql); });
}

// `fn` must work through the handle it is given. A call on the pool from inside it would take a
// second connection, outside this transaction, and could wait for one until the time-out.
Result<void> Pool::Transaction(const std::function<Result<void>(Handle&)>& fn) {
  return impl_->With(
      [&](Connection& conn) { return ConnectionHandle(conn, impl_->options.build_version).Transaction(fn); });
}

// Returning a connection does not reset its session, so `fn` should release advisory locks and
// undo settings before it ends, or the next borrower inherits them.
Result<void> Pool::WithConnection(const std::function<Result<void>(Handle&)>& fn) {
  return impl_->With([&](Connection& conn) {
    ConnectionHandle handle(conn, impl_->options.build_version);
    return fn(handle);
  });
}

const std::string& Pool::BuildVersion() const { return impl_->options.build_version; }

// Uses the pool's connection parameters, but the session is not counted in `open`.
Result<std::unique_ptr<Session>> Pool::OpenSession(std::string_view applicationName) const {
  return Session::Open(impl_->keywords, applicationName);
}

std::size_t Pool::OpenConnections() const {
  utils::MutexLock lock(impl_->mu);
  return impl_->open;
}

Pool::Usage Pool::CurrentUsage() const {
  utils::MutexLock lock(impl_->mu);
  // With 5 open and 2 idle, 3 are in use; a connection still being opened counts as in use.
  return {impl_->open, impl_->open - impl_->idle.size(), impl_->waiting};
}

// Compares names exactly and returns the first match when two columns share a name, or -1 when
// none has it.
int Rows::Column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

// An unknown column, a row past the end and an SQL NULL all read as null here; use Column to tell
// a missing column apart. The reference points into this Rows or to the shared null, so it must
// not outlive the Rows.
const Param& Rows::Get(std::size_t row, std::string_view column) const {
  static const Param kNull;
  const int c = Column(column);
  if (c < 0 || row >= values.size()) return kNull;
  return values[row][static_cast<std::size_t>(c)];
}

// Goes through the virtual Query, so it runs inside the transaction on a TxHandle and on a
// borrowed connection on a Pool.
Result<std::int64_t> Handle::Exec(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return rows->affected;
}

}  // namespace quelta::db
