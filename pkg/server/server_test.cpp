/*
 * Runs a whole server against a database through start, job dispatch and shutdown, then checks the
 * rows of the event table, the captured log text and the state of the server's parts. Options in
 * `opts` are set before Make() or Started() builds the server; after that testing::Parts() reaches
 * its HTTP, schedule, task and event parts. What another thread brings about is polled with
 * Eventually, whereas results of ShutdownLocking are checked directly, because it returns only
 * once the work has ended. Tests that need debug or trace lines raise the global log level and set
 * it back to info at their end.
 */
#include "pkg/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/httpserver/app.h"
#include "pkg/httpserver/test_client.h"
#include "pkg/server/test_server.h"
#include "pkg/server/trigger_test_support.h"
#include "pkg/utils/log.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;
using testing::kFlowA;
using testing::kFlowB;

class LifecycleTest : public testing::ServerTest {
 protected:
  // Stored event types in the order they were raised.
  std::vector<std::string> StoredTypes() {
    // A failed query marks the test failed and yields an empty list. EXPECT is used because ASSERT
    // cannot appear in a function that returns a value.
    std::vector<std::string> types;
    // The type name breaks ties between equal timestamps, so the order does not vary from run to
    // run.
    auto rows = pool->Query("SELECT event_type FROM event ORDER BY timestamp, event_type");
    EXPECT_TRUE(rows);
    if (rows) {
      for (auto& r : rows->values) types.push_back(r[0].value_or(""));
    }
    return types;
  }
};

// Each step leaves exactly one thing for Start to refuse on, so the message shows which check
// spoke.
TEST_F(LifecycleTest, StartRefusals) {
  {
    auto noDb = CreateServer(nullptr, opts);
    // The ID is set so that the missing database is the only reason left to refuse.
    noDb->InstanceId = "x";
    EXPECT_EQ(noDb->Start().error().message, "cannot start, server database connection not initialized");
  }
  Server& s = Make();
  s.InstanceId.clear();
  EXPECT_EQ(s.Start().error().message, "cannot start, no instance ID");
  // A refused start must not leave a listener behind.
  EXPECT_FALSE(testing::Parts(s).Http.AdminRunning());
  s.InstanceId = "x";
  // Shutdown also works on a server that never started, and it bars every later start even though
  // the ID is now present.
  s.ShutdownLocking("test");
  EXPECT_EQ(s.Start().error().message, "cannot start, server is shutting down");
}

TEST_F(LifecycleTest, StartAndShutdownRaiseTheirEventsInOrderAndStopEverything) {
  log::SetLevel(log::Level::kDebug);
  log::Capture capture;
  Server& s = Started();
  EXPECT_TRUE(s.StartupComplete());
  // The listener binds in its own thread, so Started() returning does not mean that it is up yet.
  EXPECT_TRUE(Eventually([&] { return testing::Parts(s).Http.AdminRunning(); }));
  EXPECT_NE(testing::Parts(s).Http.Admin().port(), 0);
  // No inbound address is configured in this test, so there is no inbound application at all,
  // which differs from one that is not running.
  EXPECT_EQ(testing::Parts(s).Http.Inbound(), nullptr);
  for (const char* id : {"internal-sync-schedule", "internal-sync-event", "internal-db-cleanup"}) {
    EXPECT_TRUE(testing::Parts(s).Schedules.JobScheduler()->GetJob(id).has_value()) << id;
  }
  // Events are stored by a separate processor, hence the polling. Waiting here also fixes the
  // exact list before shutdown adds to it.
  EXPECT_TRUE(Eventually([&] { return StoredTypes() == std::vector<std::string>{"server.ready"}; }));

  s.ShutdownLocking("");
  EXPECT_TRUE(s.ShutdownComplete());
  EXPECT_FALSE(testing::Parts(s).Http.AdminRunning());
  EXPECT_FALSE(testing::Parts(s).Schedules.JobScheduler()->Started());
  // No polling is needed: the shutdown drains queued events before it returns, so its own two
  // events are already stored.
  EXPECT_EQ(StoredTypes(), (std::vector<std::string>{"server.ready", "server.shutdown", "server.bye"}));
  // An empty reason is recorded as "unknown".
  EXPECT_EQ(Scalar("SELECT data::text FROM event WHERE event_type = 'server.shutdown'"), R"({"reason": "unknown"})");
  EXPECT_EQ(Scalar("SELECT data::text FROM event WHERE event_type = 'server.bye'"), "{}");
  EXPECT_EQ(Scalar("SELECT (data ? 'build_version') AND (data ? 'build_time') AND (data ? 'build_commit') "
                   "FROM event WHERE event_type = 'server.ready'"),
            "t");

  // A second call does nothing at all.
  const size_t before = capture.Text().size();
  s.ShutdownLocking("again");
  EXPECT_EQ(capture.Text().size(), before);
  EXPECT_EQ(StoredTypes().size(), 3u);

  const std::string text = capture.Text();
  // Each search starts where the last line was found, which turns a plain text search into a check
  // of order. A missing line leaves `at` where it was, so the lines after it are still checked on
  // their own.
  size_t at = 0;
  for (const char* line : {"inbound server disabled", "ready to flow", "[shutdown] initiated",
                           "[shutdown] stopping admin HTTP server...", "[shutdown] stopping internal scheduler...",
                           "[shutdown] waiting for workers to finish...", "[shutdown] stopping services...",
                           "[shutdown] stopping event processor...", "[shutdown] finishing in-flight event processing...",
                           "[shutdown] draining events...", "[shutdown] clean store cache", "[shutdown] bye"}) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found;
  }
  log::SetLevel(log::Level::kInfo);
}

TEST_F(LifecycleTest, ShutdownWaitsForTasksInFlightAndKeepsEveryAcceptedEvent) {
  Server& s = Started();
  // Work in flight: tasks that finish after shutdown began, and events queued
  // just before it.
  std::atomic<int> finished = 0;
  for (int i = 0; i < 3; ++i) {
    // `i` is captured by value because the loop variable is gone by the time the task uses it. `s`
    // and `finished` may be captured by reference, as the shutdown below waits for the tasks.
    ASSERT_TRUE(testing::Parts(s).Tasks.startTask("slow", [&, i] {
      std::this_thread::sleep_for(300ms);
      auto ok = testing::Parts(s).Store.StoreSet("p", "k" + std::to_string(i), true, std::nullopt, "1", kFlowA);
      if (ok) ++finished;
    }));
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(testing::Parts(s).Events.EventPush(events::CreateUser("work").SetPersistent(true).Wrap()).value());
  }
  s.ShutdownLocking("test");
  // Each task sleeps 300ms before it counts, so a shutdown that did not wait would most likely
  // leave this at 0. The three tasks write the keys k0, k1 and k2, which gives the 3 rows in the
  // store.
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM store"), "3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'work'"), "30");
  // The farewell event comes after the 30 queued ones, so the queue was written out before the
  // server said goodbye.
  EXPECT_EQ(StoredTypes().back(), "server.bye");

  // Nothing starts any more.
  EXPECT_FALSE(testing::Parts(s).Tasks.startTask("late", [] {}));
  EXPECT_FALSE(testing::Parts(s).Tasks.startService("late", [] {}));
}

TEST_F(LifecycleTest, ShutdownLetsAScheduleRunInFlightFinishAndStoresItsResult) {
  engine2::testing::TestNodeTypes types;
  // One node that sleeps 600ms keeps the run going long enough for the shutdown to begin in the
  // middle of it.
  auto def = engine2::testing::TaskFlow(
      kFlowA, {engine2::testing::Level("l1", 1)},
      {engine2::testing::TaskNode("n1", "l1", 1, Json::array({Json{{"sleep_ms", 600}}}))});
  db::SchemaFlow row;
  row.Id = *db::Uuid::Parse(kFlowA);
  row.Definition = db::RawJson{flow::ToJson(def)};
  ASSERT_TRUE(db::Create(*pool, row));
  // With an interval of one hour the schedule does not come due during the test, so the only run
  // is the one fired by hand below.
  auto trigger = pool->Query("INSERT INTO trigger_schedule (name, flow_id, active, cron) VALUES "
                             "('slow', $1, true, '@every 1h') RETURNING id::text",
                             {std::string(kFlowA)});
  ASSERT_TRUE(trigger && trigger->size() == 1);
  const std::string id = *trigger->values[0][0];

  Server& s = Started();  // the start-up sync caches the trigger
  ASSERT_TRUE(testing::Parts(s).Schedules.WithState([&](ScheduleState& st) { return st.ScheduleCache.contains(id); }));
  scheduler::Job job;
  job.Identifier = id;
  // The job goes straight into the channel the dispatcher reads, without the scheduler's timer.
  ASSERT_TRUE(testing::Parts(s).Schedules.Fired().TrySend(job));
  // The lock entry shows that the run has begun. Shutting down earlier could have the job skipped
  // instead of finished.
  ASSERT_TRUE(Eventually(
      [&] { return testing::Parts(s).Schedules.WithState([&](ScheduleState& st) { return st.ScheduleJobLocks.contains(id); }); }));
  s.ShutdownLocking("test");

  // The four parts are joined by spaces: "true", an empty error, "true", "true". The empty error
  // between its two spaces is why the expected text has a double space. A duration of at least 600
  // shows that the node slept to its end and was not cut short.
  EXPECT_EQ(Scalar("SELECT (ts_last_run IS NOT NULL) || ' ' || coalesce(last_run_error, '') || ' ' || "
                   "(last_run_duration_ms >= 600) || ' ' || active FROM trigger_schedule WHERE id = $1",
                   {id}),
            "true  true true");
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'trigger.schedule.ok' AND data->>'schedule_id' = $1",
                   {id}),
            "1");
  EXPECT_EQ(StoredTypes().back(), "server.bye");
}

// Covers the two reasons for ignoring a fired trigger: a run admitted less than 4 seconds ago, and
// a run still in progress. The test clock moves only when told to, so the limits can be checked to
// the millisecond.
TEST_F(LifecycleTest, ScheduleTriggerAdmission) {
  log::SetLevel(log::Level::kDebug);
  Server& s = Started();
  std::string text;
  {
    log::Capture capture;
    auto fire = [&](const std::string& id) {
      scheduler::Job job;
      job.Identifier = id;
      ASSERT_TRUE(testing::Parts(s).Schedules.Fired().TrySend(job));
      // Let the dispatcher take it before the clock moves on.
      ASSERT_TRUE(Eventually([&] { return testing::Parts(s).Schedules.Fired().Size() == 0; }));
      // An empty queue shows that the job was taken, not that it was judged. The pause lets the
      // dispatcher read the clock before the test advances it.
      std::this_thread::sleep_for(50ms);
    };
    // A default time point stands for a trigger that was never admitted.
    auto lastRun = [&](const std::string& id) {
      return testing::Parts(s).Schedules.WithState([&](ScheduleState& st) {
        auto it = st.ScheduleJobLastRuns.find(id);
        return it == st.ScheduleJobLastRuns.end() ? utils::TimePoint() : it->second;
      });
    };
    auto running = [&](const std::string& id) {
      return testing::Parts(s).Schedules.WithState([&](ScheduleState& st) { return st.ScheduleJobLocks.contains(id); });
    };

    fire("trigger-1");
    // Waiting for the lock to go matters too: otherwise the next firing could be ignored as still
    // running instead of for its time, and the counts below would be off.
    ASSERT_TRUE(Eventually([&] { return lastRun("trigger-1") == clock.Now() && !running("trigger-1"); }));
    const utils::TimePoint first = clock.Now();

    clock.Advance(3s);  // within 4 seconds of the admitted run: ignored
    fire("trigger-1");
    clock.Advance(999ms);
    fire("trigger-1");
    // The firings come at 3s, 3.999s and 4s after the first run. The last is admitted only because
    // ignored firings leave the last run time alone; had the one at 3.999s renewed it, just 1ms
    // would have passed.
    clock.Advance(1ms);  // 4 seconds: admitted again
    fire("trigger-1");
    ASSERT_TRUE(Eventually([&] { return lastRun("trigger-1") == first + 4s; }));

    testing::Parts(s).Schedules.WithState([](ScheduleState& st) { st.ScheduleJobLocks["trigger-2"] = true; });  // a run in progress
    fire("trigger-2");
    // A firing ignored because of the lock must not be recorded as a run.
    EXPECT_EQ(lastRun("trigger-2"), utils::TimePoint());
    testing::Parts(s).Schedules.WithState([](ScheduleState& st) { st.ScheduleJobLocks.erase("trigger-2"); });
    s.ShutdownLocking("test");
    // The text is copied out after the shutdown, before the capture ends with this block.
    text = capture.Text();
  }
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // The two are the firings at 3s and 3.999s.
  EXPECT_EQ(count("[scheduler:trigger] ignored, ran within last 4 seconds"), 2u);
  EXPECT_EQ(count("[scheduler:trigger] ignored, currently running"), 1u);
  log::SetLevel(log::Level::kInfo);
}

// Whether a line of `text` holds both `a` and `b`.
bool HasLine(const std::string& text, const std::string& a, const std::string& b) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline, in which case it ends with the text.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// The dispatcher of fired jobs: the internal jobs and schedule trigger ids.
class DispatchTest : public testing::TriggerTest {
 protected:
  // Hands the dispatcher a job as if the scheduler had fired it, so no test has to wait for a real
  // schedule.
  void Fire(const std::string& id) {
    scheduler::Job job;
    job.Identifier = id;
    ASSERT_TRUE(testing::Parts(*server).Schedules.Fired().TrySend(job));
  }

  engine2::testing::TestNodeTypes types;
};

// Each internal job starts its task; any other identifier is taken for a schedule
// trigger. The syncs are seen through triggers on their own events, whose flows store
// the id of the last sync event.
TEST_F(DispatchTest, InternalJobsStartTheirTasks) {
  if (IsSkipped()) GTEST_SKIP();
  log::SetLevel(log::Level::kTrace);
  SaveFlow(kFlowA, "event syncs", Json::array({Json{{"kv_set", "event sync"}, {"meta", "event_id"}}}));
  SaveFlow(kFlowB, "schedule syncs", Json::array({Json{{"kv_set", "schedule sync"}, {"meta", "event_id"}}}));
  // Each trigger listens for the event raised by the sync of its own kind, so the value its flow
  // stores changes whenever that sync runs again.
  for (auto [type, flow] : {std::pair{"trigger.event.sync", kFlowA}, std::pair{"trigger.schedule.sync", kFlowB}}) {
    db::SchemaTriggerEvent t;
    t.Name = type;
    t.Active = true;
    t.EventType = type;
    t.FlowID = *db::Uuid::Parse(flow);
    ASSERT_TRUE(db::Create(*pool, t));
  }
  Server& s = Started();
  // The syncs at start-up already store both values. They are kept as a baseline, since only a
  // change from them proves that a job fired below ran its sync.
  ASSERT_TRUE(Eventually([&] { return Stored("event sync") && Stored("schedule sync"); }));
  const std::optional<Json> eventSync = Stored("event sync"), scheduleSync = Stored("schedule sync");
  // The row is due for cleanup since a minute ago, so its disappearance shows that the cleanup
  // ran.
  ASSERT_TRUE(pool->Exec("INSERT INTO event (kind, event_type, persistent, cleanup_at) "
                         "VALUES ('sys', 'expired', true, now() - interval '1 minute')"));

  log::Capture capture;
  for (const char* id : {"internal-db-cleanup", "internal-sync-event", "internal-sync-schedule",
                         "internal-telemetry-default", "internal-telemetry-custom", "no-such-trigger"}) {
    Fire(id);
  }
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE event_type = 'expired'") == "0"; }));
  EXPECT_TRUE(Eventually([&] { return Stored("event sync") != eventSync; }));
  EXPECT_TRUE(Eventually([&] { return Stored("schedule sync") != scheduleSync; }));
  EXPECT_TRUE(Eventually([&] {
    return capture.Text().find("[scheduler:trigger] aborted, schedule no longer exists id=no-such-trigger") !=
           std::string::npos;
  }));
  s.ShutdownLocking("test");
  const std::string text = capture.Text();
  // Names that contain a space are quoted in the log and the others are not, hence the two forms.
  for (const char* task : {"name=\"db cleanup\"", "name=\"sync event triggers\"", "name=\"sync schedule triggers\"",
                           "name=telemetry:update:default", "name=telemetry:update:custom",
                           "name=\"schedule trigger\""}) {
    EXPECT_TRUE(HasLine(text, "[task] starting", task)) << task;
  }
  log::SetLevel(log::Level::kInfo);
}

// Once shutdown refuses tasks, fired jobs (internal ones and schedule triggers) and
// sync requests start nothing and are logged as skipped. A task held open keeps the
// shutdown waiting for workers while they arrive.
TEST_F(DispatchTest, JobsFiredAfterTasksAreRefusedAreSkipped) {
  if (IsSkipped()) GTEST_SKIP();
  log::SetLevel(log::Level::kTrace);
  Server& s = Started();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // The task keeps its own copy of the shared future and blocks until `release` is set.
  ASSERT_TRUE(testing::Parts(s).Tasks.startTask("held", [held] { held.wait(); }));
  log::Capture capture;
  // The shutdown blocks on the held task, so it needs a thread of its own while the test goes on
  // firing jobs.
  std::thread shutdown([&] { s.ShutdownLocking("test"); });
  // Once this line is logged, new tasks are refused; firing earlier could still start one.
  ASSERT_TRUE(Eventually([&] { return capture.Text().find("[shutdown] waiting for workers to finish...") != std::string::npos; }));

  Fire("internal-db-cleanup");
  Fire("a-schedule-trigger");
  // The request itself is still accepted. The refusal comes later, when its task is about to
  // start.
  EXPECT_TRUE(testing::Parts(s).Schedules.SendSyncRequest());
  for (const char* task : {"name=\"db cleanup\"", "name=\"schedule trigger\"", "name=\"sync schedule triggers\""}) {
    EXPECT_TRUE(Eventually([&] { return HasLine(capture.Text(), "[task] skipped", task); })) << task;
    EXPECT_FALSE(HasLine(capture.Text(), "[task] starting", task)) << task;
  }
  // This has to come before the join: the shutdown waits for the held task, and the task waits for
  // this value.
  release.set_value();
  shutdown.join();
  log::SetLevel(log::Level::kInfo);
}

// The failure shuts the server down, and the start neither raises the ready
// event nor says it is ready.
TEST_F(LifecycleTest, AListenerThatCannotBindShutsTheServerDown) {
  httpserver::App blocker(httpserver::AppOptions{});
  // Port 0 lets the system choose a free port, which the server is then told to use while it is
  // occupied.
  ASSERT_TRUE(blocker.Listen("127.0.0.1:0"));
  opts.HttpListenAddressAdmin = "127.0.0.1:" + std::to_string(blocker.port());
  log::Capture capture;
  Server& s = Make();
  ASSERT_TRUE(s.Start());  // the listener fails in its own thread
  // Nothing in the test asks for a shutdown; the failed listener does, and the recorded reason
  // says so.
  s.WaitShutdownComplete();
  EXPECT_EQ(Scalar("SELECT data->>'reason' FROM event WHERE event_type = 'server.shutdown'"), "admin HTTP server error");
  EXPECT_FALSE(s.StartupComplete());
  EXPECT_EQ(capture.Text().find("ready to flow"), std::string::npos) << capture.Text();
  EXPECT_EQ(StoredTypes(), (std::vector<std::string>{"server.shutdown", "server.bye"}));
  blocker.Shutdown(1s);
}

// A listener that starts only after a shutdown began (the other one failed
// first) never binds: it would serve on and keep the server from ending.
TEST_F(LifecycleTest, AListenerStartedAfterTheShutdownNeverBinds) {
  opts.HttpListenAddressInbound = "127.0.0.1:0";
  Server& s = Make();
  ASSERT_NE(testing::Parts(s).Http.Inbound(), nullptr);
  s.ShutdownLocking("test");
  // The optional tells a callback that was never called from one called with false.
  std::optional<bool> told;
  testing::Parts(s).Http.StartInboundServer([&](bool bound) { told = bound; });
  EXPECT_EQ(told, std::optional<bool>(false));
  // The application exists but holds no port, so it never bound.
  EXPECT_EQ(testing::Parts(s).Http.Inbound()->port(), 0);
  EXPECT_FALSE(testing::Parts(s).Http.InboundRunning());
}

TEST_F(LifecycleTest, TheInboundApplicationServesWhenConfigured) {
  opts.HttpListenAddressInbound = "127.0.0.1:0";
  Server& s = Started();
  ASSERT_NE(testing::Parts(s).Http.Inbound(), nullptr);
  EXPECT_TRUE(Eventually([&] { return testing::Parts(s).Http.InboundRunning() && testing::Parts(s).Http.AdminRunning(); }));
  s.ShutdownLocking("test");
  EXPECT_FALSE(testing::Parts(s).Http.InboundRunning());
}

TEST_F(LifecycleTest, ApplicationSettingsReachClients) {
  for (bool cors : {false, true}) {
    SCOPED_TRACE(cors ? "cors" : "no cors");
    opts.EnableCors = cors;
    opts.HttpListenAddressInbound = "127.0.0.1:0";
    Server& s = Started();
    // Both addresses ask for port 0, and port() stays 0 until the listener has bound and knows its
    // real one.
    ASSERT_TRUE(Eventually([&] { return testing::Parts(s).Http.Admin().port() != 0 && testing::Parts(s).Http.Inbound()->port() != 0; }));
    for (httpserver::App* app : {&testing::Parts(s).Http.Admin(), testing::Parts(s).Http.Inbound()}) {
      auto missing = httpserver::testing::Fetch(app->port(), "GET", "/nope/<b>");
      EXPECT_EQ(missing.status, 404);
      // The path is echoed in the answer with its angle brackets escaped, so it cannot act as
      // markup in a browser.
      EXPECT_EQ(missing.body, "Cannot GET /nope/&lt;b&gt;");
      EXPECT_EQ(missing.Header("Server"), "Quelta");

      auto preflight = httpserver::testing::Fetch(app->port(), "OPTIONS", "/api/admin/flow",
                                                  {{"Origin", "https://any.example"},
                                                   {"Access-Control-Request-Method", "PATCH"}});
      if (cors) {
        // The origin is echoed instead of "*", because browsers reject the wildcard for requests
        // with credentials.
        EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "https://any.example");
        EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, Authorization");
      } else {
        EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), std::nullopt);
      }
    }
    s.ShutdownLocking("test");
    // The server is dropped so that the next round builds a new one with the other setting; `s`
    // and the application pointers must not be used after this.
    server.reset();
  }
}

}  // namespace
}  // namespace quelta::server
