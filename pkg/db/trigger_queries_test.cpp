// The admin API's reads and writes of the two trigger tables against the real
// schema: list orders and limits, flow summaries, ids that are no UUID, the name
// check and the edit that keeps what an update must not touch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

// Gives each test a migrated database holding one flow, which the triggers refer to through
// flow.Id. The flow has a description, a mode and a tag so that the tests can tell which of its
// fields a summary carries.
class TriggerQueriesTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check, the code below
    // would use a pool that was never opened.
    if (IsSkipped()) return;
    flow = SchemaFlow{.Definition = {R"({"name":"Target","description":"d","mode":"task","tags":["t"]})"}};
    ASSERT_TRUE(Create(*pool, flow));
  }

  // A failed result gives an empty list, so a comparison with the expected names fails instead of
  // reading a value that is not there.
  template <class R>
  static std::vector<std::string> Names(const Result<std::vector<R>>& rows) {
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Name);
    return out;
  }

  SchemaFlow flow;
};

TEST_F(TriggerQueriesTest, EventTriggersListedByTypeThenPriorityThenNameWithListSummaries) {
  struct Row {
    const char* name;
    const char* type;
    int priority;
    bool active;
  } rows[] = {{"c", "b.type", 0, true}, {"z", "a.type", 5, false}, {"b", "b.type", 0, false},
              {"m", "a.type", 9, true}, {"a", "b.type", -3, true}, {"y", "a.type", 5, true}};
  // Inserted in mixed order, so that the insertion order cannot pass for the expected one.
  for (const Row& r : rows) {
    SchemaTriggerEvent t{.Name = r.name, .Active = r.active, .EventType = r.type, .Priority = r.priority,
                         .FlowID = flow.Id};
    ASSERT_TRUE(Create(*pool, t));
  }
  auto list = ListEventTriggers(*pool);
  ASSERT_TRUE(list) << list.error().message;
  // a.type comes first: m with priority 9, then y before z by name, both at 5. In b.type, b and c
  // share 0 and a comes last with -3. The inactive b and z keep their places, so being active
  // plays no part in this order.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"m", "y", "z", "b", "c", "a"}));
  const SchemaFlow& summary = list->front().Flow;
  EXPECT_EQ(summary.Name, "Target");
  EXPECT_EQ(summary.Revision, 1);
  // The stored flow does have a definition and a tag; a list leaves both out.
  EXPECT_TRUE(summary.Definition.empty());
  EXPECT_TRUE(summary.Tags.empty());
}

TEST_F(TriggerQueriesTest, OnceListHoldsTwoHundredActiveFirstNewestFirst) {
  // 250 once-off triggers made a second apart, every third inactive, and one
  // recurring trigger that neither list of once-off triggers shows.
  ASSERT_TRUE(pool->Exec(
      "INSERT INTO trigger_schedule (name, flow_id, once, active, created_at) "
      "SELECT 'once-' || lpad(i::text, 3, '0'), $1::uuid, true, i % 3 <> 0, "
      "'2026-01-01T00:00:00Z'::timestamptz + i * interval '1 second' FROM generate_series(1, 250) AS i",
      {flow.Id.ToString()}));
  // Made before cron-a and left inactive, yet expected after it in the list of recurring triggers.
  SchemaTriggerSchedule cron_b{.Name = "cron-b", .FlowID = flow.Id, .Cron = "@every 1m"};
  SchemaTriggerSchedule cron_a{.Name = "cron-a", .FlowID = flow.Id, .Active = true, .Cron = "0 * * * *"};
  ASSERT_TRUE(Create(*pool, cron_b));
  ASSERT_TRUE(Create(*pool, cron_a));

  auto once = ListOnceScheduleTriggers(*pool);
  ASSERT_TRUE(once) << once.error().message;
  // All 250 once-off rows qualify, so 200 shows the limit at work. 83 of them are inactive (3, 6,
  // up to 249), which leaves 167 active and room for 33 inactive ones.
  ASSERT_EQ(once->size(), 200u);
  // 167 active ones (newest "once-250" first), then the newest inactive ones.
  EXPECT_EQ((*once)[0].Name, "once-250");
  // 249 is a multiple of three and so inactive; the next newest active one is 248.
  EXPECT_EQ((*once)[1].Name, "once-248");
  // Index 166 is the last of the 167 active rows and therefore the oldest of them.
  EXPECT_EQ((*once)[166].Name, "once-001");
  EXPECT_EQ((*once)[167].Name, "once-249");
  EXPECT_FALSE((*once)[167].Active);
  // The inactive rows go down in steps of three from 249 at index 167. Index 199 is 32 steps
  // further: 249 - 96 = 153.
  EXPECT_EQ((*once)[199].Name, "once-153");
  EXPECT_EQ((*once)[0].Flow.Name, "Target");

  EXPECT_EQ(Names(ListCronScheduleTriggers(*pool)), (std::vector<std::string>{"cron-a", "cron-b"}));
}

TEST_F(TriggerQueriesTest, ReadsAndDeletesByIdTreatIdsThatAreNoUuidAsMissing) {
  SchemaTriggerEvent t{.Name = "t", .EventType = "e", .FlowID = flow.Id};
  ASSERT_TRUE(Create(*pool, t));
  // The read by id takes text, as an API path would give it, and brings the flow's summary along.
  auto read = FindTriggerWithSummary<SchemaTriggerEvent>(*pool, t.Id.ToString());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Flow.Name, "Target");
  EXPECT_EQ(read->Flow.Mode, "task");
  EXPECT_EQ(read->Flow.Revision, 0);  // the detail summary leaves it out
  EXPECT_TRUE(read->Flow.Definition.empty());

  // The database would refuse these texts with its own error; they find no row.
  for (std::string id : {"cron", "not-a-uuid", "", "1; DROP TABLE trigger_event"}) {
    // Adds the id to any failure message, as the checks in this loop are the same for each text.
    SCOPED_TRACE(id);
    auto none = FindTriggerWithSummary<SchemaTriggerSchedule>(*pool, id);
    ASSERT_FALSE(none);
    EXPECT_TRUE(IsNotFound(none.error())) << none.error().message;
    // Zero rows and no error, the same answer as for a well-formed id that has no row.
    EXPECT_EQ(DeleteTrigger<SchemaTriggerEvent>(*pool, id).value(), 0);
  }
  // A well-formed UUID without a row must give the same error as the malformed ids above, so
  // callers need only one check.
  auto missing = FindTriggerWithSummary<SchemaTriggerEvent>(*pool, Uuid::NewV4().ToString());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  EXPECT_EQ(DeleteTrigger<SchemaTriggerEvent>(*pool, t.Id.ToString()).value(), 1);
  // A repeated delete succeeds and counts zero.
  EXPECT_EQ(DeleteTrigger<SchemaTriggerEvent>(*pool, t.Id.ToString()).value(), 0);
}

TEST_F(TriggerQueriesTest, ScheduleNameTakenCountsEveryRowButTheExceptedOne) {
  SchemaTriggerSchedule s{.Name = "nightly", .FlowID = flow.Id, .Cron = "0 3 * * *"};
  ASSERT_TRUE(Create(*pool, s));
  // The zero UUID belongs to no row, so nothing is excepted; this is the question to ask before a
  // create.
  EXPECT_TRUE(ScheduleTriggerNameTaken(*pool, "nightly", Uuid{}).value());
  // Leaving out the trigger's own row lets an edit keep its name without clashing with itself.
  EXPECT_FALSE(ScheduleTriggerNameTaken(*pool, "nightly", s.Id).value());
  // Excepting some other id does not hide the row that has the name.
  EXPECT_TRUE(ScheduleTriggerNameTaken(*pool, "nightly", Uuid::NewV4()).value());
  // Names are compared with their case.
  EXPECT_FALSE(ScheduleTriggerNameTaken(*pool, "Nightly", Uuid{}).value());
}

TEST_F(TriggerQueriesTest, ScheduleEditWritesItsColumnsAndKeepsInputAndRunState) {
  // A fixed time for the last run, so the stored record has run state that the edit could wrongly
  // clear.
  const auto ran = utils::TimePoint{std::chrono::seconds(1767225600)};
  SchemaTriggerSchedule stored{.Name = "s", .Description = "old", .FlowID = flow.Id, .FlowInput = {R"({"k":1})"},
                               .Active = true, .Cron = "@every 1m", .TsLastRun = ran, .LastRunError = "boom",
                               .EventRetention = "1h"};
  ASSERT_TRUE(Create(*pool, stored));
  // The edit as an update body gives it: input and run state in it are ignored.
  SchemaTriggerSchedule edit{.Name = "s2", .FlowID = flow.Id, .FlowInput = {R"({"k":2})"}, .Once = true,
                             .LastRunError = "", .DisableOkEvents = true};
  // Merges the edit into the record in memory; the next call writes it. Description, Cron and
  // EventRetention are unset in the edit and so get cleared, while FlowInput, TsLastRun and
  // LastRunError keep their old values.
  ApplyScheduleTriggerEdit(stored, edit);
  ASSERT_EQ(UpdateScheduleTriggerEdit(*pool, stored).value(), 1);
  // concat_ws skips NULL arguments, which would shift the later values, so the columns that may be
  // NULL are tested with IS NULL. In the expected text, {"k": 1} and boom are the kept input and
  // run error, and the remaining values come from the edit.
  EXPECT_EQ(Scalar("SELECT concat_ws(',', name, description IS NULL, flow_input::text, active, cron IS NULL, once, "
                   "ts_last_run IS NOT NULL, last_run_error, event_retention IS NULL, disable_ok_events) "
                   "FROM trigger_schedule"),
            R"(s2,t,{"k": 1},f,t,t,t,boom,t,t)");

  // The update hook still refuses a merged record that breaks a rule.
  edit.Once = false;
  ApplyScheduleTriggerEdit(stored, edit);
  auto refused = UpdateScheduleTriggerEdit(*pool, stored);
  ASSERT_FALSE(refused);
  // The rule is checked on the merged record, so an edit is judged by the result it would store.
  EXPECT_EQ(refused.error().message, "cron is required for recurring triggers");
}

TEST_F(TriggerQueriesTest, EventEditClearsWhatTheBodyLeavesOut) {
  SchemaTriggerEvent stored{.Name = "t", .Description = "d", .Active = true, .EventType = "e", .Priority = 7,
                            .FlowID = flow.Id, .LastRunError = "kept", .EventRetention = "1h"};
  ASSERT_TRUE(Create(*pool, stored));
  // The edit sets only name, type and flow. Active and Priority fall back to their defaults, false
  // and 0, just as the texts fall back to empty.
  ApplyEventTriggerEdit(stored, SchemaTriggerEvent{.Name = "t2", .EventType = "e2", .FlowID = flow.Id});
  ASSERT_EQ(UpdateEventTriggerEdit(*pool, stored).value(), 1);
  // Description and retention, now empty, are stored as NULL and show as t. The last run error
  // survives because it is run state and not part of the edit.
  EXPECT_EQ(Scalar("SELECT concat_ws(',', name, description IS NULL, active, event_type, priority, "
                   "event_retention IS NULL, last_run_error) FROM trigger_event"),
            "t2,t,f,e2,0,t,kept");
}

}  // namespace
}  // namespace quelta::db
