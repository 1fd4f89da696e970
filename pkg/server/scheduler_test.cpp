#include <gtest/gtest.h>

#include "pkg/engine2/test_nodes.h"
#include "pkg/server/scheduler.h"
#include "pkg/server/trigger_test_support.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;
using testing::kFlowA;
using testing::kFlowB;
using testing::kFlowC;

class ScheduleTriggerTest : public testing::TriggerTest {
 protected:
  std::string AddSchedule(const std::string& name, const std::string& flowId, const std::string& cron,
                          void (*adjust)(db::SchemaTriggerSchedule&) = nullptr) {
    db::SchemaTriggerSchedule t;
    t.Name = name;
    t.FlowID = *db::Uuid::Parse(flowId);
    t.Active = true;
    t.Cron = cron;
    if (adjust) adjust(t);
    auto ok = db::Create(*pool, t);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    return t.Id.ToString();
  }

  int ScheduleEvents(const std::string& type, const std::string& id) {
    return std::stoi(Scalar("SELECT count(*) FROM event WHERE event_type = $1 AND "
                            "(data->>'schedule_id' = $2 OR data->>'trigger_id' = $2)",
                            {type, id}));
  }

  std::string LastRun(const std::string& id) {
    return Scalar("SELECT active || ' ' || (ts_last_run IS NOT NULL) || ' ' || coalesce(last_run_error, '-') "
                  "FROM trigger_schedule WHERE id = $1",
                  {id});
  }

  engine2::testing::TestNodeTypes types;
};

TEST(ScheduleJobs, TheJobOfATrigger) {
  db::SchemaTriggerSchedule t;
  t.Id = *db::Uuid::Parse(kFlowA);
  t.Cron = "@every 1m";
  EXPECT_EQ(ScheduleTriggerJob(t).Identifier, kFlowA);
  EXPECT_EQ(ScheduleTriggerJob(t).Cron, "@every 1m");
  t.Once = true;
  t.RunAfterTs = utils::TimePoint{std::chrono::hours(5)};
  const scheduler::Job once = ScheduleTriggerJob(t);
  EXPECT_TRUE(once.Once);
  EXPECT_EQ(once.Cron, "");
  EXPECT_EQ(once.After, t.RunAfterTs);
  EXPECT_FALSE(once.Before.has_value());
}

// A cron and an "@every" trigger run their flow when the clock reaches their
// time; with disable_ok_events the run leaves its statistics but no event; a
// failing run records its error and raises "trigger.schedule.error".
TEST_F(ScheduleTriggerTest, CronAndIntervalTriggersRunTheirFlow) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  SaveFlow(kFlowB, "failing flow", Json::array({Json{{"fail", "boom"}}}));
  const std::string every = AddSchedule("every", kFlowA, "@every 5s");
  const std::string cron = AddSchedule("cron", kFlowA, "* * * * *");
  const std::string quiet = AddSchedule("quiet", kFlowA, "@every 5s",
                                        [](db::SchemaTriggerSchedule& t) { t.DisableOkEvents = true; });
  const std::string failing = AddSchedule("failing", kFlowB, "@every 5s",
                                          [](db::SchemaTriggerSchedule& t) { t.EventRetention = "15m"; });
  Started();
  clock.Advance(61s);

  for (const std::string& id : {every, cron, quiet}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(Eventually([&] { return LastRun(id) == "true true "; })) << LastRun(id);
  }
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.ok", cron) == 1; }));
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.error", failing) == 1; }));
  // The error event may be stored before the run's row is written.
  EXPECT_TRUE(Eventually([&] { return LastRun(failing).rfind("true true execution failed: ", 0) == 0; }))
      << LastRun(failing);
  EXPECT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.ok", every) >= 1; }));
  EXPECT_EQ(ScheduleEvents("trigger.schedule.ok", quiet), 0);

  auto data = utils::ReadJson(Scalar("SELECT data::text FROM event WHERE data->>'schedule_id' = $1", {cron}));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 9u);
  EXPECT_EQ((*data)["schedule_name"], "cron");
  EXPECT_EQ((*data)["flow_name:"], "ok flow");
  EXPECT_EQ((*data)["ok"], true);
  EXPECT_EQ(Scalar("SELECT (cleanup_at > now() + interval '14 minutes')::text FROM event WHERE data->>'schedule_id' = $1",
                   {failing}),
            "true");
}

TEST_F(ScheduleTriggerTest, AOnceOffTriggerRunsOnceAndLeavesTheCache) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  const std::string once = AddSchedule("once", kFlowA, "", [](db::SchemaTriggerSchedule& t) {
    t.Once = true;
    t.RunAfterTs = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    t.SourceFlowId = *db::Uuid::Parse(kFlowB);
  });
  Server& s = Started();
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return LastRun(once) == "false true "; })) << LastRun(once);
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.ok", once) == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock g(s.Lock);
    return !s.ScheduleCache.contains(once) && !s.ScheduleJobLastRuns.contains(once);
  })) << "the trigger's cache entry or last-run record outlived it";
  // Later syncs neither bring it back nor run it again.
  s.TaskSyncSchedulerLocking();
  clock.Advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ScheduleEvents("trigger.schedule.ok", once), 1);
}

// Five hundred once-off triggers due in the same second all run, each once (the
// scheduler's hand-off once dropped all but about twenty of them for good).
TEST_F(ScheduleTriggerTest, FiveHundredOnceOffTriggersDueTogetherEachRunOnce) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  ASSERT_TRUE(pool->Exec("INSERT INTO trigger_schedule (name, flow_id, active, once, run_after_ts) "
                         "SELECT 'once-' || n, $1, true, true, now() + interval '1 second' "
                         "FROM generate_series(1, 500) n",
                         {std::string(kFlowA)}));
  Started();
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM trigger_schedule WHERE ts_last_run IS NOT NULL AND "
                                             "NOT active") == "500"; },
                         std::chrono::seconds(120)))
      << Scalar("SELECT count(*) FROM trigger_schedule WHERE ts_last_run IS NOT NULL");
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT count(*) FROM event WHERE event_type = 'trigger.schedule.ok'") == "500";
  }, std::chrono::seconds(120)));
  EXPECT_EQ(Scalar("SELECT count(DISTINCT data->>'schedule_id') FROM event WHERE event_type = 'trigger.schedule.ok'"),
            "500");
}

// A recurring trigger switched off while its flow runs stays off: the run
// writes only its statistics.
TEST_F(ScheduleTriggerTest, ARunDoesNotSwitchATriggerBackOn) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "slow", Json::array({Json{{"sleep_ms", 1500}}, Json{{"emit", "out"}}}));
  const std::string id = AddSchedule("slow", kFlowA, "@every 5s");
  Started();
  clock.Advance(5s);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(pool->Exec("UPDATE trigger_schedule SET active = false WHERE id = $1", {id}));
  ASSERT_TRUE(Eventually([&] { return LastRun(id) == "false true "; })) << LastRun(id);
}

TEST_F(ScheduleTriggerTest, FlowsThatCannotRunFailTheTriggerOrSwitchItOff) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowB, "invalid", Json::array({Json{{"emit", "out"}}}));
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = replace(definition::text, 'test_action', 'no_such_type')::jsonb "
                         "WHERE id = $1", {kFlowB}));
  // A definition that cannot be read: the flow cannot be fetched.
  SaveFlow(kFlowC, "unreadable", Json::array({Json{{"emit", "out"}}}));
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = '{\"nodes\": 5}'::jsonb WHERE id = $1", {kFlowC}));
  const std::string missing = AddSchedule("missing", kFlowC, "@every 5s");
  const std::string invalid = AddSchedule("invalid", kFlowB, "@every 5s");
  Started();
  clock.Advance(5s);

  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.disabled", invalid) == 1; }));
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.failed", missing) >= 1; }));
  // Events are stored by a pool of workers, so "failed" may land after "disabled".
  EXPECT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.failed", invalid) == 1; }));
  EXPECT_EQ(LastRun(missing), "true false -");
  const std::string row = LastRun(invalid);
  EXPECT_EQ(row.rfind("false false flow validation failed: flow validation failed: ", 0), 0u) << row;
  EXPECT_TRUE(Scalar("SELECT data->>'error' FROM event WHERE event_type = 'trigger.schedule.failed' AND "
                   "data->>'trigger_id' = $1 LIMIT 1", {missing}).starts_with("failed to fetch target flow: could not parse flow definition: "));
}

TEST_F(ScheduleTriggerTest, ShutdownWhileARunIsInFlightKeepsItsResult) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "slow", Json::array({Json{{"sleep_ms", 500}}, Json{{"emit", "out"}}}));
  const std::string id = AddSchedule("slow", kFlowA, "@every 5s");
  Server& s = Started();
  clock.Advance(5s);
  std::this_thread::sleep_for(200ms);
  s.ShutdownLocking("test");
  EXPECT_EQ(LastRun(id), "true true ");
  EXPECT_EQ(ScheduleEvents("trigger.schedule.ok", id), 1);
}

}  // namespace
}  // namespace quelta::server
