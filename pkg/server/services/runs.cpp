/*
 * Serves the run history in two steps: the request's texts are checked and turned into a typed
 * query, then the database is asked. ReadRunListRequest touches no database, so a bad value is
 * refused before any query runs. Failed reads go through RefuseQuery, which logs them and keeps
 * their details out of the answer.
 */
#include "pkg/server/services/runs.h"

#include <charconv>

#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::server {

namespace {

// The words of the run endpoints' answers.
namespace run_words {
constexpr std::string_view kBadFlow = "invalid flow: must be a flow id";
constexpr std::string_view kBadStatus = "invalid status: must be ok or error";
constexpr std::string_view kBadSource = "invalid source: must be webhook, link, schedule or event";
constexpr std::string_view kBadFrom = "invalid from: must be an RFC 3339 time";
constexpr std::string_view kBadTo = "invalid to: must be an RFC 3339 time";
constexpr std::string_view kBadPage = "invalid page: must be a whole number from 1";
constexpr std::string_view kBadLimit = "invalid limit: must be a whole number from 1 to 200";
constexpr std::string_view kListFailed = "Failed to fetch runs";
constexpr std::string_view kGetFailed = "Failed to fetch run";
constexpr std::string_view kNotFound = "Not found";
}  // namespace run_words

// Together with the page bound of 1'000'000'000 this keeps an offset below 200'000'000'000, far
// inside 64 bits.
constexpr std::int64_t kMaxLimit = 200;

// A whole number in [min, max] from `text`, or nothing.
std::optional<std::int64_t> WholeNumber(const std::string& text, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first character that is no digit, so the end test is what refuses "12a".
  // Empty text, a leading space or plus sign, and numbers too large for 64 bits fail through the
  // error code; "-1" parses and falls to the range test.
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) return std::nullopt;
  return n;
}

bool OneOf(const std::string& text, std::initializer_list<std::string_view> words) {
  // The match is exact and case-sensitive: "OK" is not "ok".
  for (auto w : words)
    if (text == w) return true;
  return false;
}

}  // namespace

Outcome<db::RunListQuery> ReadRunListRequest(const RunListRequest& r) {
  // A value the request leaves out keeps the query's default. One that is present but empty is not
  // treated as absent: an empty status or page is refused.
  db::RunListQuery q;
  if (r.Flow) {
    auto id = db::Uuid::Parse(*r.Flow);
    if (!id) return Refuse(422, run_words::kBadFlow);
    // Stored as the parsed id writes itself, not as the request spelled it.
    q.FlowId = id->ToString();
  }
  if (r.Status) {
    if (!OneOf(*r.Status, {"ok", "error"})) return Refuse(422, run_words::kBadStatus);
    q.Status = *r.Status;
  }
  if (r.Source) {
    if (!OneOf(*r.Source, {"webhook", "link", "schedule", "event"})) return Refuse(422, run_words::kBadSource);
    q.Source = *r.Source;
  }
  if (r.From) {
    auto t = utils::ParseTime(*r.From);
    if (!t) return Refuse(422, run_words::kBadFrom);
    q.From = *t;
  }
  if (r.To) {
    auto t = utils::ParseTime(*r.To);
    if (!t) return Refuse(422, run_words::kBadTo);
    q.To = *t;
  }
  if (r.Page) {
    // A page beyond any possible offset is refused rather than overflowing it.
    auto n = WholeNumber(*r.Page, 1, 1'000'000'000);
    if (!n) return Refuse(422, run_words::kBadPage);
    q.Page = *n;
  }
  if (r.Limit) {
    auto n = WholeNumber(*r.Limit, 1, kMaxLimit);
    if (!n) return Refuse(422, run_words::kBadLimit);
    q.Limit = *n;
  }
  return q;
}

RunService::RunService(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

Outcome<RunListPage> RunService::List(const RunListRequest& request) {
  auto q = ReadRunListRequest(request);
  if (!q) return std::unexpected(q.error());
  // The total and the page come from separate queries, so a run recorded between them may show in
  // one and not the other.
  auto total = db::CountRuns(*db_, *q);
  // Only the status and prefix for ordinary failures are set; an unreachable database still
  // answers 503 by the default of Unavailable503.
  if (!total) return RefuseQuery({.Status = 500, .Prefix = run_words::kListFailed, .Words = ErrorWords::kNone},
                                 "[runs] count", total.error());
  auto runs = db::ListRuns(*db_, *q);
  if (!runs) return RefuseQuery({.Status = 500, .Prefix = run_words::kListFailed, .Words = ErrorWords::kNone},
                                "[runs] list", runs.error());
  // The query goes back with the runs so that the caller can see the page and limit that applied,
  // defaults included.
  return RunListPage{.Query = *q, .Total = *total, .Runs = std::move(*runs)};
}

Outcome<db::RunDetail> RunService::Get(const std::string& id) {
  auto run = db::FindRun(*db_, id);
  // Must come before the general refusal, which would answer a missing run with 500.
  if (!run && db::IsNotFound(run.error())) return Refuse(404, run_words::kNotFound);
  if (!run) return RefuseQuery({.Status = 500, .Prefix = run_words::kGetFailed, .Words = ErrorWords::kNone},
                               "[runs] get", run.error());
  return std::move(*run);
}

}  // namespace quelta::server
