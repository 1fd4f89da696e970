#include <gtest/gtest.h>

#include <functional>

#include "pkg/engine2/test_nodes.h"
#include "pkg/server/runtime/scheduler.h"
#include "pkg/server/trigger_test_support.h"
#include "pkg/utils/log.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;
using testing::kFlowA;
using testing::kFlowB;
using testing::kFlowC;

class ScheduleTriggerTest : public testing::TriggerTest {
 protected:
  std::string AddSchedule(const std::string& name, const std::string& flowId, const std::string& cron,
                          const std::function<void(db::SchemaTriggerSchedule&)>& adjust = nullptr) {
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

  bool HasJob(const std::string& id) { return testing::Parts(*server).Schedules.JobScheduler()->GetJob(id).has_value(); }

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
  const std::string once = AddSchedule("once", kFlowA, "", [&](db::SchemaTriggerSchedule& t) {
    t.Once = true;
    t.RunAfterTs = clock.Now();
    t.SourceFlowId = *db::Uuid::Parse(kFlowB);
  });
  Server& s = Started();
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return LastRun(once) == "false true "; })) << LastRun(once);
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.ok", once) == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return testing::Parts(s).Schedules.WithState([&](ScheduleState& st) {
      return !st.ScheduleCache.contains(once) && !st.ScheduleJobLastRuns.contains(once);
    });
  })) << "the trigger's cache entry or last-run record outlived it";
  // Later syncs neither bring it back nor run it again.
  testing::Parts(s).Schedules.TaskSyncSchedulerLocking();
  clock.Advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ScheduleEvents("trigger.schedule.ok", once), 1);
}

// Five hundred once-off triggers due in the same second all run, each once (the
// scheduler's hand-off once dropped all but about twenty of them for good).
TEST_F(ScheduleTriggerTest, FiveHundredOnceOffTriggersDueTogetherEachRunOnce) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  // Due by the server's clock, which is the test's: it was set when the fixture was
  // made, and under load the database's now() can be seconds past it by this point.
  ASSERT_TRUE(pool->Exec("INSERT INTO trigger_schedule (name, flow_id, active, once, run_after_ts) "
                         "SELECT 'once-' || n, $1, true, true, $2::timestamptz "
                         "FROM generate_series(1, 500) n",
                         {std::string(kFlowA), utils::FormatTime(clock.Now() + 1s)}));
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

  // Switched off, the trigger lost its job at once, not at the next sync: it fires
  // no more while the other one keeps failing.
  EXPECT_FALSE(HasJob(invalid));
  EXPECT_TRUE(HasJob(missing));
  const int missingFailures = ScheduleEvents("trigger.schedule.failed", missing);
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.failed", missing) > missingFailures; }));
  EXPECT_EQ(ScheduleEvents("trigger.schedule.failed", invalid), 1);
}

// What a run is given: the trigger's flow_input as its input ({} when the column is
// null or {}), and the flow that made a once-off trigger under scheduling_flow_id.
// A cron trigger never sees that value, even with a source flow in its row.
TEST_F(ScheduleTriggerTest, ARunGetsTheFlowInputAndTheSchedulingFlowOfAOnceOffTrigger) {
  if (IsSkipped()) GTEST_SKIP();
  struct Case {
    const char* name;
    const char* flowId;
    bool once;
    const char* sourceFlow;  // empty: none
    const char* flowInput;   // SQL for the column
    Json input;              // what the flow receives
    Json schedulingFlow;     // its scheduling_flow_id
  };
  const std::vector<Case> cases{
      {"cron null input", "a0000000-0000-4000-8000-000000000001", false, kFlowB, "NULL", Json::object(), nullptr},
      {"cron {}", "a0000000-0000-4000-8000-000000000002", false, "", "'{}'", Json::object(), nullptr},
      {"cron object", "a0000000-0000-4000-8000-000000000003", false, "", R"('{"a": 1, "list": [true, "x"]}')",
       Json{{"a", 1}, {"list", {true, "x"}}}, nullptr},
      {"once from a flow", "a0000000-0000-4000-8000-000000000004", true, kFlowB, R"('{"b": "y"}')", Json{{"b", "y"}},
       kFlowB},
      {"once, no source", "a0000000-0000-4000-8000-000000000005", true, "", "NULL", Json::object(), nullptr},
  };
  for (const Case& c : cases) {
    SaveFlow(c.flowId, c.name,
             Json::array({Json{{"kv_set", std::string("in ") + c.name}, {"input", true}},
                          Json{{"kv_set", std::string("sfid ") + c.name}, {"meta", "scheduling_flow_id"}}}));
    const std::string id = AddSchedule(c.name, c.flowId, c.once ? "" : "@every 5s", [&](db::SchemaTriggerSchedule& t) {
      t.Once = t.Cron.empty();
      if (t.Once) t.RunAfterTs = clock.Now();
    });
    ASSERT_TRUE(pool->Exec(std::string("UPDATE trigger_schedule SET flow_input = ") + c.flowInput +
                               ", source_flow_id = coalesce(nullif($2, '')::uuid, source_flow_id) WHERE id = $1",
                           {id, std::string(c.sourceFlow)}));
  }
  Started();
  clock.Advance(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Eventually([&] { return Stored(std::string("sfid ") + c.name).has_value(); }));
    EXPECT_EQ(Stored(std::string("in ") + c.name), std::optional<Json>(c.input));
    EXPECT_EQ(Stored(std::string("sfid ") + c.name), std::optional<Json>(c.schedulingFlow));
  }
}

// An input the run cannot be given switches the trigger off with the reason as its
// last error; "trigger.schedule.failed" is raised although the trigger turns its
// error events off. The input here nests deeper than the JSON reader accepts.
TEST_F(ScheduleTriggerTest, AnInputThatCannotBePreparedSwitchesTheTriggerOff) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  const std::string id = AddSchedule("deep", kFlowA, "@every 5s",
                                     [](db::SchemaTriggerSchedule& t) { t.DisableErrorEvents = true; });
  const std::string deep = std::string(utils::kMaxJsonDepth + 1, '[') + std::string(utils::kMaxJsonDepth + 1, ']');
  ASSERT_TRUE(pool->Exec("UPDATE trigger_schedule SET flow_input = $1::jsonb WHERE id = $2", {deep, id}));
  Started();
  clock.Advance(5s);

  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.disabled", id) == 1; }));
  ASSERT_TRUE(Eventually([&] { return ScheduleEvents("trigger.schedule.failed", id) == 1; }));
  const std::string error = Scalar("SELECT data->>'error' FROM event WHERE event_type = 'trigger.schedule.failed'");
  EXPECT_TRUE(error.starts_with("failed to prepare input data: ")) << error;
  EXPECT_EQ(LastRun(id), "false false " + error);
  EXPECT_EQ(Scalar("SELECT data->>'reason' FROM event WHERE event_type = 'trigger.schedule.disabled'"), error);
}

// The result events each trigger turns off: with disable_error_events a failing run
// raises nothing but still writes its statistics; disable_ok_events does not hold
// back an error event.
TEST_F(ScheduleTriggerTest, DisabledResultEventsAreNotRaised) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  SaveFlow(kFlowB, "failing flow", Json::array({Json{{"fail", "boom"}}}));
  struct Case {
    const char* name;
    const char* flowId;
    bool disableOk, disableError;
    const char* raised;  // the event type raised, or empty
  };
  const std::vector<Case> cases{{"ok, ok events off", kFlowA, true, false, ""},
                                {"ok, error events off", kFlowA, false, true, "trigger.schedule.ok"},
                                {"failing, ok events off", kFlowB, true, false, "trigger.schedule.error"},
                                {"failing, error events off", kFlowB, false, true, ""}};
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(AddSchedule(c.name, c.flowId, "@every 5s", nullptr));
    ASSERT_TRUE(pool->Exec("UPDATE trigger_schedule SET disable_ok_events = $1, disable_error_events = $2 WHERE id = $3",
                           {c.disableOk ? "true" : "false", c.disableError ? "true" : "false", ids.back()}));
  }
  Server& s = Started();
  clock.Advance(5s);
  for (const std::string& id : ids) {
    ASSERT_TRUE(Eventually([&] { return LastRun(id).starts_with("true true"); })) << LastRun(id);
  }
  s.ShutdownLocking("test");  // every event raised is stored by now
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Scalar("SELECT coalesce(string_agg(event_type, ','), '') FROM event WHERE data->>'schedule_id' = $1",
                     {ids[i]}),
              cases[i].raised);
    const std::string lastRun = LastRun(ids[i]);
    EXPECT_EQ(lastRun.find("execution failed: ") != std::string::npos && lastRun.ends_with("boom"),
              std::string(cases[i].flowId) == kFlowB)
        << lastRun;
  }
}

// A sync removes the job of a trigger whose row was deleted or switched off, and of
// one whose once-off run moved more than an hour ahead; jobs named "internal-..." are
// not its own and stay.
TEST_F(ScheduleTriggerTest, TheSyncRemovesTheJobsOfTriggersThatLeftOrCannotBeScheduled) {
  if (IsSkipped()) GTEST_SKIP();
  log::SetLevel(log::Level::kDebug);
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  const std::string deleted = AddSchedule("deleted", kFlowA, "@every 1h");
  const std::string off = AddSchedule("off", kFlowA, "@every 1h");
  const std::string kept = AddSchedule("kept", kFlowA, "@every 1h");
  const std::string later = AddSchedule("later", kFlowA, "", [](db::SchemaTriggerSchedule& t) {
    t.Once = true;
    t.RunAfterTs = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 30min;
  });
  Server& s = Started();
  for (const std::string& id : {deleted, off, kept, later}) ASSERT_TRUE(HasJob(id)) << id;
  scheduler::Job internal;
  internal.Identifier = "internal-test";
  internal.Duration = 1h;
  ASSERT_TRUE(testing::Parts(s).Schedules.AddOrUpdateJob(internal));

  ASSERT_TRUE(pool->Exec("DELETE FROM trigger_schedule WHERE id = $1", {deleted}));
  ASSERT_TRUE(pool->Exec("UPDATE trigger_schedule SET active = false WHERE id = $1", {off}));
  ASSERT_TRUE(pool->Exec("UPDATE trigger_schedule SET run_after_ts = run_after_ts + interval '2 hours' WHERE id = $1",
                         {later}));
  log::Capture capture;
  testing::Parts(s).Schedules.TaskSyncSchedulerLocking();

  EXPECT_FALSE(HasJob(deleted));
  EXPECT_FALSE(HasJob(off));
  EXPECT_FALSE(HasJob(later));
  EXPECT_TRUE(HasJob(kept));
  for (const char* id : {"internal-test", "internal-sync-schedule", "internal-sync-event", "internal-db-cleanup"}) {
    EXPECT_TRUE(HasJob(id)) << id;
  }
  const std::string text = capture.Text();
  EXPECT_NE(text.find("[sync:scheduler] job removed (uncached) id=" + deleted), std::string::npos) << text;
  EXPECT_NE(text.find("[sync:scheduler] job removed (uncached) id=" + off), std::string::npos) << text;
  EXPECT_NE(text.find("[sync:scheduler] job removed (unscheduled) id=" + later), std::string::npos) << text;
  log::SetLevel(log::Level::kInfo);
}

// A once-off trigger due more than an hour ahead gets no job until a sync within
// that hour; then it runs at its time.
TEST_F(ScheduleTriggerTest, AOnceOffTriggerMoreThanAnHourAheadGetsItsJobWithinTheHour) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  const utils::TimePoint start = clock.Now();
  const std::string id = AddSchedule("later", kFlowA, "", [](db::SchemaTriggerSchedule& t) {
    t.Once = true;
    t.RunAfterTs = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 90min;
  });
  ASSERT_TRUE(pool->Exec("UPDATE trigger_schedule SET run_after_ts = $1 WHERE id = $2",
                         {utils::FormatTime(start + 90min), id}));
  Server& s = Started();
  EXPECT_FALSE(HasJob(id));
  testing::Parts(s).Schedules.TaskSyncSchedulerLocking();
  EXPECT_FALSE(HasJob(id));

  clock.Advance(31min);
  testing::Parts(s).Schedules.TaskSyncSchedulerLocking();
  ASSERT_TRUE(HasJob(id));
  EXPECT_EQ(LastRun(id), "true false -");
  // Past its time: the row keeps whole microseconds, rounded from the clock's nanoseconds.
  clock.Advance(60min);
  ASSERT_TRUE(Eventually([&] { return LastRun(id) == "false true "; })) << LastRun(id);
  EXPECT_EQ(Scalar("SELECT (ts_last_run >= run_after_ts)::text FROM trigger_schedule WHERE id = $1", {id}), "true");
}

// A sync skips itself while another is under way or once shutdown began: a trigger
// added meanwhile gets no job from it.
TEST_F(ScheduleTriggerTest, SyncsSkipThemselvesWhileBusyOrShuttingDown) {
  if (IsSkipped()) GTEST_SKIP();
  log::SetLevel(log::Level::kDebug);
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  Server& s = Started();
  const std::string whileBusy = AddSchedule("while busy", kFlowA, "@every 1h");
  {
    log::Capture capture;
    testing::Parts(s).Schedules.WithState([](ScheduleState& st) { st.SchedulerSyncBusy = true; });
    testing::Parts(s).Schedules.TaskSyncSchedulerLocking();
    EXPECT_FALSE(HasJob(whileBusy));
    EXPECT_NE(capture.Text().find("[sync:scheduler] skipped, sync in progress"), std::string::npos);
    testing::Parts(s).Schedules.WithState([](ScheduleState& st) { st.SchedulerSyncBusy = false; });
    testing::Parts(s).Schedules.TaskSyncSchedulerLocking();
    EXPECT_TRUE(HasJob(whileBusy));
  }

  s.ShutdownLocking("test");
  const std::string afterShutdown = AddSchedule("after shutdown", kFlowA, "@every 1h");
  log::Capture capture;
  testing::Parts(s).Schedules.TaskSyncSchedulerLocking();
  testing::Parts(s).Events.TaskSyncEventTriggersLocking();
  EXPECT_FALSE(HasJob(afterShutdown));
  const std::string text = capture.Text();
  EXPECT_NE(text.find("[sync:scheduler] skipped, shutdown in progress"), std::string::npos) << text;
  EXPECT_NE(text.find("[sync:events] skipped, shutdown in progress"), std::string::npos) << text;
  log::SetLevel(log::Level::kInfo);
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
