// A database session outside the pool: raw libpq, for LISTEN and session locks.

#include "pkg/db/session.h"

#include <poll.h>

#include <algorithm>

#include <libpq-fe.h>

#include "pkg/db/sql_state.h"
#include "pkg/utils/log.h"

namespace quelta::db {

namespace {

// The server side of the keep-alives: these settings are the client's to choose.
constexpr std::string_view kServerKeepAlives =
    " -c tcp_keepalives_idle=5 -c tcp_keepalives_interval=2 -c tcp_keepalives_count=3 -c tcp_user_timeout=10000";

// The first line of libpq's text (the rest are hints on separate lines).
std::string Trimmed(const char* text) {
  // A null text becomes the empty string, since std::string may not be built from a null pointer.
  std::string s = text ? text : "";
  if (auto nl = s.find('\n'); nl != std::string::npos) s.erase(nl);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Server notices on a session (such as the one before a terminated connection)
// go to the debug log, never to standard error.
void NoticeToLog(void*, const char* message) {
  log::Debug("[db] session notice", {log::Field("notice", Trimmed(message))});
}

// The class of a failed statement; one without a SQLSTATE did not reach the server.
ErrorCode CodeOf(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  // A result that libpq makes itself, for instance when the connection drops, carries no SQLSTATE,
  // so a missing or empty state counts as kUnavailable.
  return state && *state ? SqlStateCode(state) : ErrorCode::kUnavailable;
}

}  // namespace

// Owns the connection and remembers its loss. `broken` is set in several places and cleared
// nowhere, so one loss makes every later Query, Script, CopyBinary and Wait fail at its first
// check.
struct Session::Impl {
  PGconn* conn = nullptr;
  bool broken = false;

  ~Impl() {
    // PQfinish is also needed for a connection that failed to open, which is why Open can simply
    // return and let this run. Closing the connection ends the server session and with it its
    // advisory locks.
    if (conn) PQfinish(conn);
  }

  // For libpq calls that fail without giving a result: the reason is then found only on the
  // connection.
  Result<void> Lost() {
    broken = true;
    return Fail(Trimmed(PQerrorMessage(conn)), ErrorCode::kUnavailable);
  }

  // The error of a failed statement (`res` may be null), which it frees: the
  // database's text and class, or kUnavailable when the connection broke.
  std::unexpected<Error> Failure(PGresult* res) {
    // Class and text are both copied out before PQclear, because libpq's strings live inside the
    // result.
    const ErrorCode code = res ? CodeOf(res) : ErrorCode::kUnavailable;
    std::string text = Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
    // The prefix is eight characters long, counting the two spaces after the colon: "ERROR:
    // duplicate key" becomes "duplicate key".
    if (text.starts_with("ERROR:  ")) text.erase(0, 8);
    if (res) PQclear(res);
    // A lost connection outweighs the statement's own class: the caller must learn that the
    // session is gone, whatever SQLSTATE came last.
    if (PQstatus(conn) != CONNECTION_OK) {
      broken = true;
      return Fail(text, ErrorCode::kUnavailable);
    }
    return Fail(text, code);
  }

  // Moves every notice libpq has read into `out`.
  void Collect(std::vector<Notice>& out) {
    // PQnotifies only hands out what libpq has already read and never touches the socket, so Wait
    // calls PQconsumeInput first. Each notice belongs to the caller and is freed once its texts
    // are copied.
    while (PGnotify* n = PQnotifies(conn)) {
      out.push_back(Notice{n->relname ? n->relname : "", n->extra ? n->extra : ""});
      PQfreemem(n);
    }
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::Open(const std::vector<std::pair<std::string, std::string>>& keywords,
                                               std::string_view applicationName) {
  std::vector<std::pair<std::string, std::string>> all = keywords;
  bool hasOptions = false;
  for (auto& [key, value] : all) {
    if (key == "options") {
      // Appended to the caller's own options, as a second "options" entry would replace them
      // instead of adding to them.
      value += kServerKeepAlives;
      hasOptions = true;
    }
  }
  // substr(1) drops the leading space, which is there only to separate these settings from options
  // already present.
  if (!hasOptions) all.emplace_back("options", std::string(kServerKeepAlives.substr(1)));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"keepalives", "1"}, {"keepalives_idle", "5"}, {"keepalives_interval", "2"}, {"keepalives_count", "3"},
           {"tcp_user_timeout", "10000"}, {"application_name", std::string(applicationName)}}) {
    // Added at the end because libpq uses the last value of a repeated keyword, so these win over
    // the same keywords from the caller.
    all.emplace_back(key, value);
  }
  // The arrays point into the strings of `all`, which must therefore not change from here until
  // the connect call returns.
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : all) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // libpq finds the end of the arrays by a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto impl = std::make_unique<Impl>();
  // The final 0 keeps libpq from expanding a dbname that looks like a connection string; it is
  // taken as a plain name.
  impl->conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!impl->conn) return Fail("out of memory opening a database session", ErrorCode::kUnavailable);
  if (PQstatus(impl->conn) != CONNECTION_OK) return Fail(Trimmed(PQerrorMessage(impl->conn)), ErrorCode::kUnavailable);
  PQsetNoticeProcessor(impl->conn, NoticeToLog, nullptr);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Result<Rows> Session::Query(std::string_view sql, const Params& params) {
  if (impl_->broken) return Fail("database session lost", ErrorCode::kUnavailable);
  std::vector<const char*> values;
  values.reserve(params.size());
  // A null pointer is how libpq takes SQL NULL. The others point into `params`, which outlives the
  // call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // With no types given the server infers them from the statement. The final 0 asks for results as
  // text, so a boolean comes back as "t" or "f".
  PGresult* res = PQexecParams(impl_->conn, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return impl_->Failure(res);
  Rows rows;
  const int columns = PQnfields(res);
  for (int c = 0; c < columns; ++c) rows.columns.emplace_back(PQfname(res, c));
  for (int r = 0; r < PQntuples(res); ++r) {
    std::vector<Param> row;
    for (int c = 0; c < columns; ++c) {
      // PQgetvalue gives an empty string for NULL too, so only this test keeps NULL apart from an
      // empty text.
      if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
    }
    rows.values.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(res);
  // The count is an empty string for statements that have none, such as LISTEN, and std::stoll
  // would throw on it. It is read before PQclear because it lives in the result.
  if (affected && *affected) rows.affected = std::stoll(affected);
  PQclear(res);
  return rows;
}

Result<void> Session::Script(std::string_view sql) {
  if (impl_->broken) return Fail("database session lost", ErrorCode::kUnavailable);
  // PQexec, unlike PQexecParams, accepts several statements in one text and returns the result of
  // the last one run.
  PGresult* res = PQexec(impl_->conn, std::string(sql).c_str());
  const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  std::string text = Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(impl_->conn));
  if (res) PQclear(res);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  if (PQstatus(impl_->conn) != CONNECTION_OK) impl_->broken = true;
  return Fail(text, ErrorCode::kUnavailable);
}

Result<void> Session::CopyBinary(std::string_view table, const std::vector<std::string>& columns,
                                 std::string_view rows) {
  if (impl_->broken) return Fail("database session lost", ErrorCode::kUnavailable);
  std::string sql = "COPY " + std::string(table) + " (";
  // Comparing addresses finds the first column, the one that gets no comma before it: "a", "b"
  // gives "a, b".
  for (const auto& column : columns) sql += (&column == &columns.front() ? "" : ", ") + column;
  sql += ") FROM STDIN WITH (FORMAT binary)";
  PGresult* res = PQexec(impl_->conn, sql.c_str());
  // Only PGRES_COPY_IN means the server now expects rows; after any other answer, nothing may be
  // sent.
  if (!res || PQresultStatus(res) != PGRES_COPY_IN) return impl_->Failure(res);
  PQclear(res);
  // In pieces whose length fits libpq's int.
  constexpr std::size_t kPiece = 1 << 20;
  bool sent = true;
  // Pieces of 1 MiB: 2.5 MiB of rows go out as 1, 1 and 0.5 MiB. Pieces may cut a row in two, as
  // the server reads them as one stream. A failed send ends the loop.
  for (std::size_t at = 0; sent && at < rows.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, rows.size() - at);
    sent = PQputCopyData(impl_->conn, rows.data() + at, static_cast<int>(n)) == 1;
  }
  // Ended with an error text, a COPY stores none of its rows.
  if (PQputCopyEnd(impl_->conn, sent ? nullptr : "rows not sent") != 1) return impl_->Lost();
  Result<void> outcome;
  // The results must be read until null, or the connection would not accept the next statement.
  // The first error is kept; Failure frees its own result and the other branch frees the rest.
  while (PGresult* r = PQgetResult(impl_->conn)) {
    if (outcome && PQresultStatus(r) != PGRES_COMMAND_OK) outcome = impl_->Failure(r);
    else PQclear(r);
  }
  return outcome;
}

Result<void> Session::Transaction(const std::function<Result<void>(Handle&)>& fn) {
  // When BEGIN fails, `fn` does not run at all.
  if (auto ok = Script("BEGIN"); !ok) return ok;
  // `fn` gets this same session, so its statements run on the connection that holds the
  // transaction.
  auto result = fn(*this);
  if (!result) {
    (void)Script("ROLLBACK");
    // The error of `fn` is what the caller gets; the outcome of the ROLLBACK is dropped so that it
    // cannot hide it.
    return result;
  }
  return Script("COMMIT");
}

const std::string& Session::BuildVersion() const {
  static const std::string kNone;
  return kNone;
}

Result<void> Session::Listen(std::string_view channel) {
  // LISTEN takes no bound parameters, so the name has to be part of the statement. Quoting also
  // keeps its case, which the server would otherwise fold to lower case.
  char* quoted = PQescapeIdentifier(impl_->conn, channel.data(), channel.size());
  if (!quoted) return Fail(Trimmed(PQerrorMessage(impl_->conn)), ErrorCode::kInvalid);
  std::string sql = "LISTEN " + std::string(quoted);
  PQfreemem(quoted);
  auto done = Query(sql);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::vector<Notice>> Session::Wait(std::chrono::milliseconds timeout) {
  std::vector<Notice> out;
  if (impl_->broken) return Fail("database session lost", ErrorCode::kUnavailable);
  impl_->Collect(out);  // read along with an earlier statement's answer
  // Polling here instead could sleep through the whole time-out, since notices already read no
  // longer make the socket readable.
  if (!out.empty()) return out;
  pollfd fd{PQsocket(impl_->conn), POLLIN, 0};
  if (fd.fd < 0) return std::unexpected(impl_->Lost().error());
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return out;  // interrupted: the caller waits again
  // POLLHUP and POLLERR lead here as well, so that PQconsumeInput meets the closed connection and
  // the loss is reported.
  if (ready > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
    if (!PQconsumeInput(impl_->conn) || PQstatus(impl_->conn) != CONNECTION_OK) {
      return std::unexpected(impl_->Lost().error());
    }
    // May find nothing, as the input need not hold a complete notice; the caller then gets an
    // empty list before the time is up.
    impl_->Collect(out);
  }
  return out;
}

// Also asks libpq, which may know of a loss that no method here has recorded yet.
bool Session::Broken() const { return impl_->broken || PQstatus(impl_->conn) != CONNECTION_OK; }

Result<void> Notify(Handle& h, std::string_view channel, std::string_view payload) {
  // A NOTIFY statement takes no parameters, whereas the function pg_notify does.
  auto done = h.Query("SELECT pg_notify($1, $2)", {std::string(channel), std::string(payload)});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace quelta::db
