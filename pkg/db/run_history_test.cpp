// The run history table: rows stored by COPY come back exactly as written,
// whatever their texts hold.
#include <gtest/gtest.h>

#include "pkg/db/schema_run_history.h"
#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

using RunHistoryTableTest = testing::DbTest;

// Every character COPY's text form gives a meaning, in every text and JSON column:
// each must arrive as written, none may end a field or a row or read as null.
TEST_F(RunHistoryTableTest, CopiedRowsKeepHostileTextsExactly) {
  const std::vector<std::string> hostile = {
      "tab\there", "line\nbreak", "carriage\rreturn", "back\\slash", "\\N", "\\.", "\\", "end\\",
      "\\t literal", "quote ' and \" and ,", "ünïcødé €", ""};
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
  ASSERT_TRUE(InsertRuns(*pool, runs));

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
  };
  ASSERT_TRUE(InsertRuns(*pool, runs));
  EXPECT_EQ(Scalar("SELECT error FROM run_history WHERE id = $1", {runs[1].Id.ToString()}), "before");

  // A row the table refuses (an id taken) refuses the whole batch.
  std::vector<SchemaRunHistory> clash = {
      {.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok"},
      {.Id = id, .FlowId = Uuid::NewV4(), .Source = "webhook", .StartedAt = t0, .Status = "ok"},
  };
  auto refused = InsertRuns(*pool, clash);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUniqueViolation(refused.error())) << refused.error().message;
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "2");
  // The connection is usable after the failed COPY.
  EXPECT_TRUE(InsertRuns(*pool, {{.Id = Uuid::NewV7(t0), .FlowId = Uuid::NewV4(), .Source = "event", .StartedAt = t0,
                                  .Status = "ok"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "3");
}

}  // namespace
}  // namespace quelta::db
