// The run history table: rows stored by binary COPY come back exactly as
// written, whatever their texts, numbers and times hold.
#include <gtest/gtest.h>

#include "pkg/db/schema_run_history.h"
#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

class RunHistoryTableTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    auto opened = pool->OpenSession(kRunHistoryApplicationName);
    ASSERT_TRUE(opened) << opened.error().message;
    session = std::move(*opened);
  }
  std::unique_ptr<Session> session;
};

// Texts that mean something in COPY's forms (the text form's separators, escapes
// and null; lengths above one byte) must arrive as written in every text and JSON
// column.
TEST_F(RunHistoryTableTest, CopiedRowsKeepHostileTextsExactly) {
  const std::vector<std::string> hostile = {
      "tab\there", "line\nbreak", "carriage\rreturn", "back\\slash", "\\N", "\\.", "\\", "end\\",
      "\\t literal", "quote ' and \" and ,", "ünïcødé €", "", std::string(300, 'x')};
  std::vector<SchemaRunHistory> runs;
  const utils::TimePoint t0{std::chrono::seconds(1765000000)};
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const std::string& h = hostile[i];
    const std::string json = Json(h).dump();  // a JSON string holding the text
    runs.push_back(SchemaRunHistory{
        .Id = Uuid::NewV7(t0),
        .FlowId = Uuid::NewV4(),
        .Revision = static_cast<std::int64_t>(i),
        .Source = h.substr(0, 32),
        .WebhookKey = h,
        .LinkKey = h,
        .TriggerId = h,
        .EventId = h,
        .StartedAt = t0 + std::chrono::seconds(i),
        .DurationMs = 1.5,
        .Status = "error",
        .StatusMessage = h,
        .HttpStatus = 500,
        .FailedNodeId = h,
        .Error = h,
        .Stats = {R"({"k":)" + json + "}"},
        .Input = {json},
        .Output = {"[" + json + "]"},
        .Trace = {"[{\"data\":" + json + "}]"},
        .DataCut = i % 2 == 0});
  }
  // Absent facts and data are nulls, not the text "\N".
  runs.push_back(SchemaRunHistory{.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "link",
                                  .StartedAt = t0, .Status = "ok"});
  ASSERT_TRUE(InsertRuns(*session, runs));

  for (const auto& want : runs) {
    auto got = FindRun(*pool, want.Id.ToString());
    ASSERT_TRUE(got) << got.error().message;
    const SchemaRunHistory& r = got->Run;
    SCOPED_TRACE(want.WebhookKey.value_or("(absent)"));
    EXPECT_EQ(r.FlowId, want.FlowId);
    EXPECT_EQ(r.Revision, want.Revision);
    EXPECT_EQ(r.Source, want.Source);
    EXPECT_EQ(r.WebhookKey, want.WebhookKey);
    EXPECT_EQ(r.LinkKey, want.LinkKey);
    EXPECT_EQ(r.TriggerId, want.TriggerId);
    EXPECT_EQ(r.EventId, want.EventId);
    EXPECT_EQ(r.StartedAt, want.StartedAt);
    EXPECT_EQ(r.DurationMs, want.DurationMs);
    EXPECT_EQ(r.Status, want.Status);
    EXPECT_EQ(r.StatusMessage, want.StatusMessage);
    EXPECT_EQ(r.HttpStatus, want.HttpStatus);
    EXPECT_EQ(r.FailedNodeId, want.FailedNodeId);
    EXPECT_EQ(r.Error, want.Error);
    EXPECT_EQ(r.Stats.text, want.Stats.text);
    EXPECT_EQ(r.Input.text, want.Input.text);
    EXPECT_EQ(r.Output.text, want.Output.text);
    EXPECT_EQ(r.Trace.text, want.Trace.text);
    EXPECT_EQ(r.DataCut, want.DataCut);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history WHERE webhook_key IS NULL"), "1");
}

TEST_F(RunHistoryTableTest, ABatchIsStoredWholeOrNotAtAll) {
  const utils::TimePoint t0{std::chrono::seconds(1765000000)};
  const Uuid id = Uuid::NewV7(t0);
  std::vector<SchemaRunHistory> runs = {
      {.Id = id, .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok"},
      // A NUL byte ends a text as it ends a bound parameter.
      {.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok",
       .Error = std::string("before\0after", 12)},
      // Bytes that are no UTF-8 (a lone byte, a cut sequence) would refuse the
      // whole COPY: they are stored as U+FFFD instead.
      {.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "error",
       .StatusMessage = "caf\xE9", .Error = "cut \xE2\x82"},
  };
  ASSERT_TRUE(InsertRuns(*session, runs));
  EXPECT_EQ(Scalar("SELECT error FROM run_history WHERE id = $1", {runs[1].Id.ToString()}), "before");
  EXPECT_EQ(Scalar("SELECT status_message FROM run_history WHERE id = $1", {runs[2].Id.ToString()}), "caf\uFFFD");
  EXPECT_EQ(Scalar("SELECT error FROM run_history WHERE id = $1", {runs[2].Id.ToString()}), "cut \uFFFD\uFFFD");

  // A row the table refuses (an id taken) refuses the whole batch.
  std::vector<SchemaRunHistory> clash = {
      {.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok"},
      {.Id = id, .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok"},
  };
  auto refused = InsertRuns(*session, clash);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUniqueViolation(refused.error())) << refused.error().message;
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "3");
  // The connection is usable after the failed COPY.
  EXPECT_TRUE(InsertRuns(*session, {{.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "event", .StartedAt = t0,
                                  .Status = "ok"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "4");
}

// The binary forms of times and numbers: each reads back as its text form would
// have stored it (times to the microsecond below, before 1970 and 2000 too).
TEST_F(RunHistoryTableTest, TimesAndNumbersKeepTheirValues) {
  using std::chrono::nanoseconds;
  struct Case {
    utils::TimePoint started;
    double durationMs;
    std::int64_t revision;
    std::optional<int> httpStatus;
  } cases[] = {
      {utils::TimePoint(nanoseconds(1765000000123456789)), 0.25, 1, 200},
      {utils::TimePoint(nanoseconds(0)), 0, 0, 0},
      {utils::TimePoint(nanoseconds(-1)), -1.5, -1, -1},  // a nanosecond before 1970
      {utils::TimePoint(nanoseconds(-14182940000000001)), 1e-300, INT64_MIN, INT32_MIN},  // 1969-07-20 20:17:39.999999
      {utils::TimePoint(std::chrono::seconds(946684800)), 1e300, INT64_MAX, INT32_MAX},   // PostgreSQL's own epoch
      {utils::TimePoint(std::chrono::seconds(-62135596800)), 123456.789, 42, std::nullopt},  // 0001-01-01
  };
  std::vector<SchemaRunHistory> runs;
  for (const auto& c : cases)
    runs.push_back({.Id = Uuid::NewV4(), .FlowId = Uuid::NewV4(), .Revision = c.revision, .Source = "schedule",
                    .StartedAt = c.started, .DurationMs = c.durationMs, .Status = "ok", .HttpStatus = c.httpStatus});
  ASSERT_TRUE(InsertRuns(*session, runs));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string id = runs[i].Id.ToString();
    EXPECT_EQ(Scalar("SELECT started_at = $1::timestamptz FROM run_history WHERE id = $2",
                     {FormatColumnTime(cases[i].started), id}),
              "t");
    auto got = FindRun(*pool, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Run.FlowId, runs[i].FlowId);
    EXPECT_EQ(got->Run.DurationMs, cases[i].durationMs);
    EXPECT_EQ(got->Run.Revision, cases[i].revision);
    EXPECT_EQ(got->Run.HttpStatus, cases[i].httpStatus);
  }
}

// The writer's session outlives a refused batch and reports a lost connection as
// such, so the writer knows to open a new one.
TEST_F(RunHistoryTableTest, ALostSessionIsReportedUnavailable) {
  const utils::TimePoint t0{std::chrono::seconds(1765000000)};
  std::vector<SchemaRunHistory> one = {
      {.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok"}};
  ASSERT_TRUE(pool->Query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = $1 "
                          "AND datname = current_database()",
                          {std::string(kRunHistoryApplicationName)}));
  auto lost = InsertRuns(*session, one);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(IsUnavailable(lost.error())) << lost.error().message;
  EXPECT_TRUE(session->Broken());
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "0");
}

}  // namespace
}  // namespace quelta::db
