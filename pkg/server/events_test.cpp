#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/engine2/test_nodes.h"
#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/server/trigger_test_support.h"
#include "pkg/utils/log.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;
using testing::kFlowA;
using testing::kFlowB;
using testing::kFlowC;

class EventTriggerTest : public testing::TriggerTest {
 protected:
  std::string AddTrigger(const std::string& type, const std::string& flowId, int priority,
                         std::optional<std::string> retention = std::nullopt) {
    db::SchemaTriggerEvent t;
    t.Name = "on " + type + " " + std::to_string(priority);
    t.Active = true;
    t.EventType = type;
    t.Priority = priority;
    t.FlowID = *db::Uuid::Parse(flowId);
    t.EventRetention = retention;
    auto ok = db::Create(*pool, t);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    return t.Id.ToString();
  }

  // Queues `e`, waiting for room as long as a loaded machine may need: a test that
  // floods the queue must not see its next event dropped.
  bool Push(events::TEvent e) {
    auto pushed = testing::Parts(*server).Events.EventPush(std::move(e), std::chrono::seconds(10));
    return pushed && *pushed;
  }

  engine2::testing::TestNodeTypes types;
};

TEST(TriggerHelpers, DurationsAndCleanUpTimes) {
  EXPECT_DOUBLE_EQ(RunDurationMs(1234567ns), 1.234);
  EXPECT_DOUBLE_EQ(RunDurationMs(std::chrono::nanoseconds(1234567800)), 1234.567);
  const utils::TimePoint now{std::chrono::hours(1000)};
  EXPECT_EQ(TriggerEventCleanupAt(std::string("15m"), now), now + 15min);
  for (auto none : {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"soon"}}) {
    EXPECT_FALSE(TriggerEventCleanupAt(none, now).has_value());
  }
}

TEST(TriggerHelpers, EventInputData) {
  EXPECT_EQ(EventTriggerInputData(events::Create("trigger.schedule.sync").Wrap()), Json(nullptr));
  EXPECT_EQ(EventTriggerInputData(events::CreateUser("order.created").Wrap()), Json::object());
  events::TEvent with = events::Create("x").Wrap();
  with.SetData(std::make_shared<Json::object_t>(Json::object_t{{"n", 1}}));
  EXPECT_EQ(EventTriggerInputData(with), (Json{{"n", 1}}));
}

// Two triggers on one type, priorities 10 and 5: the first flow succeeds and
// raises the type again (its own trigger is refused by the loop rules, the other
// runs again); the second fails. Results, statistics and handled flags land in
// the database.
TEST_F(EventTriggerTest, TriggersRunTheirFlowsInPriorityOrderAndReportTheOutcome) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "raiser", Json::array({Json{{"event", "order.created"}}}));
  SaveFlow(kFlowB, "failer", Json::array({Json{{"fail", "boom"}}}));
  const std::string t1 = AddTrigger("order.created", kFlowA, 10);
  const std::string t2 = AddTrigger("order.created", kFlowB, 5, "15m");
  Started();

  events::TEvent first = events::CreateUser("order.created").SetPersistent(true).Wrap();
  first.SetData(std::make_shared<Json::object_t>(Json::object_t{{"n", 1}}));
  ASSERT_TRUE(Push(first));

  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.error", t2) == 2; }));
  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.ok", t1) == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Events("trigger.event.ok", t1), 1) << "the loop rules let the trigger run for its own flow's event";
  EXPECT_EQ(Events("trigger.event.error", t2), 2);

  // Higher priority first: for the first event, the error event is later than the ok event.
  EXPECT_EQ(Scalar("SELECT ((SELECT min(timestamp) FROM event WHERE event_type = 'trigger.event.ok') < "
                   "(SELECT min(timestamp) FROM event WHERE event_type = 'trigger.event.error' AND "
                   "data->>'event_id' = $1))::text",
                   {first.Id}),
            "true");
  // The result data, the retention of the failing trigger, the statistics.
  const std::string okData = Scalar("SELECT data::text FROM event WHERE event_type = 'trigger.event.ok'");
  auto ok = utils::ReadJson(okData);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["trigger_id"], t1);
  EXPECT_EQ((*ok)["flow_id"], kFlowA);
  EXPECT_EQ((*ok)["flow_name:"], "raiser");
  EXPECT_EQ((*ok)["event_id"], first.Id);
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_TRUE((*ok)["error"].is_null());
  EXPECT_EQ(ok->size(), 12u);
  EXPECT_EQ(Scalar("SELECT bool_and(cleanup_at > now() + interval '14 minutes')::text FROM event "
                   "WHERE event_type = 'trigger.event.error'"),
            "true");
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'trigger.event.ok' AND cleanup_at IS NULL"), "1");
  EXPECT_EQ(Scalar("SELECT (ts_last_run IS NOT NULL) || ' ' || coalesce(last_run_error, '') FROM trigger_event "
                   "WHERE id = $1", {t1}),
            "true ");
  EXPECT_EQ(Scalar("SELECT last_run_error FROM trigger_event WHERE id = $1", {t2}).rfind("execution failed: ", 0), 0u);
  EXPECT_EQ(Scalar("SELECT handled::text FROM event WHERE id = $1", {first.Id}), "true");
}

TEST_F(EventTriggerTest, LoopRulesByOriginTriggerSourceFlowAndOriginFlow) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "a", Json::array({Json{{"emit", "out"}}}));
  const std::string t = AddTrigger("x", kFlowA, 0);
  Server& s = Started();
  struct Case {
    const char* rule;
    events::TEvent event;
  };
  std::vector<Case> cases{
      {"LPR1", events::CreateUser("x").SetPersistent(true).SetOriginTriggerId(t).Wrap()},
      {"LPR2", events::CreateUser("x").SetPersistent(true).SetSourceFlowId(kFlowA).Wrap()},
      {"LPR3", events::CreateUser("x").SetPersistent(true).SetSourceFlowId(kFlowB).SetOriginFlowId(kFlowA).Wrap()},
      {"none", events::CreateUser("x").SetPersistent(true).SetSourceFlowId(kFlowB).SetOriginFlowId(kFlowB).Wrap()}};
  for (const Case& c : cases) ASSERT_TRUE(Push(c.event));
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE event_type = 'x' AND handled") == "4"; }));
  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.ok", t) == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Events("trigger.event.ok", t), 1);
  (void)s;
}

TEST_F(EventTriggerTest, AMissingFlowFailsTheRunAndAnInvalidOneSwitchesTheTriggerOff) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowB, "invalid", Json::array({Json{{"emit", "out"}}}));
  // Break the definition: a node type nobody registered.
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = replace(definition::text, 'test_action', 'no_such_type')::jsonb "
                         "WHERE id = $1", {kFlowB}));
  // A definition that cannot be read: the flow cannot be fetched.
  SaveFlow(kFlowC, "unreadable", Json::array({Json{{"emit", "out"}}}));
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = '{\"nodes\": 5}'::jsonb WHERE id = $1", {kFlowC}));
  const std::string missing = AddTrigger("y", kFlowC, 2);
  const std::string invalid = AddTrigger("y", kFlowB, 1, "15m");
  Server& s = Started();
  ASSERT_TRUE(testing::Parts(s).Events.SysEventP("y", nullptr));

  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.disabled", invalid) == 1; }));
  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.failed", missing) == 1; }));
  EXPECT_TRUE(Scalar("SELECT data->>'error' FROM event WHERE event_type = 'trigger.event.failed' AND origin_trigger_id = $1",
                   {missing}).starts_with("failed to fetch target flow: could not parse flow definition: "));
  EXPECT_EQ(Scalar("SELECT active || ' ' || (ts_last_run IS NULL) FROM trigger_event WHERE id = $1", {missing}),
            "true true");
  const std::string reason = Scalar("SELECT last_run_error FROM trigger_event WHERE id = $1 AND NOT active", {invalid});
  EXPECT_EQ(reason.rfind("flow validation failed: flow validation failed: ", 0), 0u) << reason;
  EXPECT_EQ(Scalar("SELECT data->>'reason' FROM event WHERE event_type = 'trigger.event.disabled'"), reason);
  EXPECT_TRUE(Eventually([&] {
    return Scalar("SELECT count(*) FROM event WHERE origin_trigger_id = $1 AND cleanup_at IS NOT NULL", {invalid}) == "2";
  }));
}

// A batch is stored with one statement; one bad event in it costs only itself. Each
// event gets the triggers of its type, except a persistent one that was not stored.
TEST_F(EventTriggerTest, ABatchStoresEveryGoodEventAndListsTheTriggersOfStoredOnes) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "noop", Json::array({Json{{"emit", "out"}}}));
  const std::string t = AddTrigger("watched", kFlowA, 0);
  Server& s = Make();  // not started: the batch is stored here, on this thread
  testing::Parts(s).Events.TaskSyncEventTriggersLocking();
  events::TEvent bad = events::CreateUser("watched").SetPersistent(true).Wrap();
  bad.Kind = "toolong";  // longer than the column takes
  const std::vector<events::TEvent> batch{events::CreateUser("watched").SetPersistent(true).Wrap(), bad,
                                          events::CreateUser("watched").Wrap(),
                                          events::CreateUser("other").SetPersistent(true).Wrap()};
  const StoredBatch done = testing::Parts(s).Events.eventStore(batch);
  ASSERT_EQ(done.Runs.size(), 4u);
  EXPECT_EQ(done.Stored, (std::vector<bool>{true, false, true, true}));
  std::vector<std::string> listening;
  for (const auto& runs : done.Runs) listening.push_back(runs.size() == 1 ? runs[0].Id.ToString() : "");
  // Not persistent: nothing to store, its triggers run.
  EXPECT_EQ(listening, (std::vector<std::string>{t, "", t, ""}));
  EXPECT_EQ(Scalar("SELECT string_agg(event_type, ',' ORDER BY event_type) FROM event WHERE kind = 'usr'"),
            "other,watched");
  // The stored event with a trigger owes its run and is claimed by this server;
  // the other is owed nothing.
  EXPECT_EQ(Scalar("SELECT string_agg(event_type || ' ' || runs_due || ' ' || (claimed_by = $1 AND claimed_at IS NOT NULL), ',' "
                   "ORDER BY event_type) FROM event WHERE kind = 'usr'",
                   {testing::Parts(s).Events.ClaimOwner()}),
            "other false false,watched true true");
}

// Group commit: while the storing workers wait for the database, every event raised
// meanwhile gathers into one batch, so raisers waiting at once share a few commits
// instead of taking one each (rows one transaction wrote share its xmin).
TEST_F(EventTriggerTest, RaisersWaitingAtOnceShareFewCommits) {
  if (IsSkipped()) GTEST_SKIP();
  Server& s = Started();
  EventBus& bus = testing::Parts(s).Events;
  constexpr int kRaisers = 64;
  std::atomic<int> stored{0};
  std::vector<std::thread> raisers;
  // The table lock holds every insert until the transaction ends.
  auto held = pool->Transaction([&](db::Handle& tx) -> Result<void> {
    if (auto locked = tx.Query("LOCK TABLE event IN SHARE MODE"); !locked) return std::unexpected(locked.error());
    const std::uint64_t raisedBefore = Metrics().EventsRaised.Value();
    for (int i = 0; i < kRaisers; ++i) {
      raisers.emplace_back([&] {
        if (bus.EventPushStored(events::CreateUser("grouped").SetPersistent(true).Wrap(), 5s)) ++stored;
      });
    }
    // Every event is queued and taken off the queue: the workers hold some, the
    // others gather.
    EXPECT_TRUE(Eventually([&] { return Metrics().EventsRaised.Value() - raisedBefore >= kRaisers && bus.Queued() == 0; }));
    return {};
  });
  for (std::thread& r : raisers) r.join();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(stored, kRaisers);
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'grouped'"), std::to_string(kRaisers));
  // A batch in each worker, the one gathered meanwhile, perhaps one for an event
  // that a system event's count let arrive after the lock was given up: eight
  // events a commit at least.
  static_assert(kEventWorkers + 2 <= kRaisers / 8);
  EXPECT_LE(std::stoi(Scalar("SELECT count(DISTINCT xmin::text) FROM event WHERE event_type = 'grouped'")),
            kRaisers / 8);
}

// While a slow flow holds every runner its trigger may take, later events are
// stored as they arrive (once they waited behind the flows, and a full inbound
// queue dropped them).
TEST_F(EventTriggerTest, SlowTriggerFlowsDoNotHoldUpStoringEvents) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "slow", Json::array({Json{{"sleep_ms", 4000}}, Json{{"emit", "out"}}}));
  const std::string t = AddTrigger("slow", kFlowA, 0);
  Server& s = Started();
  constexpr int kSlow = static_cast<int>(kTriggerRunsRunningPerTrigger);
  for (int i = 0; i < kSlow; ++i) ASSERT_TRUE(Push(events::CreateUser("slow").SetPersistent(true).Wrap()));
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE event_type = 'slow'") == std::to_string(kSlow);
  }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Push(events::CreateUser("later").SetPersistent(true).Wrap()));
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE event_type = 'later'") == "50"; },
                         std::chrono::milliseconds(3000)))
      << "events waited for the trigger flows";
  EXPECT_EQ(Events("trigger.event.ok", t), 0) << "the flows were expected to be still running";
  s.ShutdownLocking("test");
  EXPECT_EQ(Events("trigger.event.ok", t), kSlow) << "shutdown lets the runs in progress finish";
  // No trigger listens for "later": those events stay unhandled.
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'later' AND NOT handled"), "50");
}

// A run's input is the event's data: {} for an event without data, null for a system
// event raised without data. Its meta values describe the trigger and the event.
TEST_F(EventTriggerTest, ARunGetsTheEventDataAsInputAndTheEventAsMetaValues) {
  if (IsSkipped()) GTEST_SKIP();
  const std::vector<std::string> metaKeys{"trigger_id",           "trigger_name",        "event_id",
                                          "event_timestamp",      "event_kind",          "event_type",
                                          "event_persistent",     "event_source",        "event_source_id",
                                          "event_source_flow_id", "event_origin_flow_id", "event_origin_trigger_id"};
  Json actions = Json::array({Json{{"kv_set", "in"}, {"input", true}}});
  for (const std::string& key : metaKeys) actions.push_back(Json{{"kv_set", "meta " + key}, {"meta", key}});
  SaveFlow(kFlowA, "recorder", actions);
  const std::string t = AddTrigger("rec.usr", kFlowA, 7);
  AddTrigger("rec.sys", kFlowA, 0);
  Server& s = Started();

  const std::string otherTrigger = "5b0e2c1d-3f4a-4b5c-8d6e-7f8091a2b3c4";
  events::TEvent e = events::CreateUser("rec.usr")
                         .SetPersistent(true)
                         .SetSource("src", "src-1")
                         .SetSourceFlowId(kFlowB)
                         .SetOriginFlowId(kFlowC)
                         .SetOriginTriggerId(otherTrigger)
                         .Wrap();
  e.SetData(std::make_shared<Json::object_t>(Json::object_t{{"n", 1}, {"s", "x"}}));
  ASSERT_TRUE(Push(e));
  ASSERT_TRUE(Eventually([&] { return Stored("in") == std::optional<Json>(Json{{"n", 1}, {"s", "x"}}); }));
  const std::map<std::string, Json> meta{{"trigger_id", t},
                                         {"trigger_name", "on rec.usr 7"},
                                         {"event_id", e.Id},
                                         {"event_timestamp", utils::FormatTime(e.Timestamp)},
                                         {"event_kind", "usr"},
                                         {"event_type", "rec.usr"},
                                         {"event_persistent", true},
                                         {"event_source", "src"},
                                         {"event_source_id", "src-1"},
                                         {"event_source_flow_id", kFlowB},
                                         {"event_origin_flow_id", kFlowC},
                                         {"event_origin_trigger_id", otherTrigger}};
  for (const std::string& key : metaKeys) EXPECT_EQ(Stored("meta " + key), std::optional<Json>(meta.at(key))) << key;

  ASSERT_TRUE(Push(events::CreateUser("rec.usr").Wrap()));
  EXPECT_TRUE(Eventually([&] { return Stored("in") == std::optional<Json>(Json::object()); })) << "no data";
  ASSERT_TRUE(testing::Parts(s).Events.SysEvent("rec.sys", nullptr));
  EXPECT_TRUE(Eventually([&] { return Stored("in") == std::optional<Json>(Json(nullptr)); })) << "system event, no data";
}

// An event is marked handled once the triggers of its type have run; a type without
// an active trigger leaves it unhandled. A non-persistent event runs its triggers and
// is not stored.
TEST_F(EventTriggerTest, OnlyEventsWithActiveTriggersAreHandled) {
  if (IsSkipped()) GTEST_SKIP();
  log::SetLevel(log::Level::kDebug);
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  const std::string on = AddTrigger("h.on", kFlowA, 0);
  const std::string off = AddTrigger("h.off", kFlowA, 0);
  ASSERT_TRUE(pool->Exec("UPDATE trigger_event SET active = false WHERE id = $1", {off}));
  log::Capture capture;
  Server& s = Started();
  struct Case {
    events::TEvent event;
    const char* handled;  // the row's flag, or "none" when it is not stored
  };
  std::vector<Case> cases{{events::CreateUser("h.on").SetPersistent(true).Wrap(), "true"},
                          {events::CreateUser("h.off").SetPersistent(true).Wrap(), "false"},
                          {events::CreateUser("h.none").SetPersistent(true).Wrap(), "false"},
                          {events::CreateUser("h.on").Wrap(), "none"}};
  for (const Case& c : cases) ASSERT_TRUE(Push(c.event));
  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.ok", on) == 2; }));
  s.ShutdownLocking("test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.EventType + (c.event.Persistent ? " persistent" : ""));
    EXPECT_EQ(Scalar("SELECT coalesce((SELECT handled::text FROM event WHERE id = $1), 'none')", {c.event.Id}),
              c.handled);
  }
  EXPECT_EQ(Events("trigger.event.ok", on), 2);
  EXPECT_EQ(Events("trigger.event.ok", off), 0);
  const std::string text = capture.Text();
  size_t processing = 0;
  for (size_t at = text.find("[events] processing"); at != std::string::npos; at = text.find("[events] processing", at + 1)) {
    ++processing;
  }
  EXPECT_EQ(processing, 2u) << "only the events of a type with triggers are processed";
  log::SetLevel(log::Level::kInfo);
}

// The result events each trigger turns off. A run that could not start raises
// "trigger.event.failed" whatever the flags say; one with error events turned off
// still writes its statistics.
TEST_F(EventTriggerTest, DisabledResultEventsAreNotRaised) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  SaveFlow(kFlowB, "failing flow", Json::array({Json{{"fail", "boom"}}}));
  SaveFlow(kFlowC, "unreadable", Json::array({Json{{"emit", "out"}}}));
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = '{\"nodes\": 5}'::jsonb WHERE id = $1", {kFlowC}));
  struct Case {
    const char* name;
    const char* flowId;
    bool disableOk, disableError;
    const char* raised;    // the event types raised, or empty
    const char* lastRun;   // the trigger's last_run_error (its end after "execution failed: "), "-": no run
  };
  const std::vector<Case> cases{{"ok, ok events off", kFlowA, true, false, "", ""},
                                {"failing, ok events off", kFlowB, true, false, "trigger.event.error", "boom"},
                                {"failing, error events off", kFlowB, false, true, "", "boom"},
                                {"unreadable, error events off", kFlowC, false, true, "trigger.event.failed", "-"}};
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(AddTrigger("d.x", cases[i].flowId, static_cast<int>(i)));
    ASSERT_TRUE(pool->Exec("UPDATE trigger_event SET disable_ok_events = $1, disable_error_events = $2 WHERE id = $3",
                           {cases[i].disableOk ? "true" : "false", cases[i].disableError ? "true" : "false", ids.back()}));
  }
  Server& s = Started();
  ASSERT_TRUE(testing::Parts(s).Events.SysEventP("d.x", nullptr));
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT handled::text FROM event WHERE event_type = 'd.x'") == "true"; }));
  s.ShutdownLocking("test");  // every event raised is stored by now
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Scalar("SELECT coalesce(string_agg(event_type, ','), '') FROM event WHERE origin_trigger_id = $1",
                     {ids[i]}),
              cases[i].raised);
    const std::string lastRun = Scalar(
        "SELECT CASE WHEN ts_last_run IS NULL THEN '-' ELSE last_run_error END FROM trigger_event WHERE id = $1",
        {ids[i]});
    if (std::string(cases[i].lastRun) == "boom") {
      EXPECT_TRUE(lastRun.starts_with("execution failed: ") && lastRun.ends_with("boom")) << lastRun;
    } else {
      EXPECT_EQ(lastRun, cases[i].lastRun);
    }
  }
}

// Shutdown in the middle of a backlog: the runs in progress finish, the rest stay
// owed in the database, "server.bye" is the last event stored; the next start makes
// the rest, each run once.
TEST_F(EventTriggerTest, ShutdownLeavesTheBacklogOwedAndTheNextStartMakesIt) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "slow", Json::array({Json{{"sleep_ms", 2000}}, Json{{"emit", "out"}}}));
  const std::string t = AddTrigger("slow", kFlowA, 0);
  Server& s = Started();
  constexpr int kEvents = static_cast<int>(kTriggerRunsRunningPerTrigger) + 40;  // more than run at once
  for (int i = 0; i < kEvents; ++i) {
    auto pushed = testing::Parts(s).Events.EventPush(events::CreateUser("slow").SetPersistent(true).Wrap(), 5s);
    ASSERT_TRUE(pushed && *pushed);
  }
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE event_type = 'slow'") == std::to_string(kEvents); }));
  s.ShutdownLocking("test");
  const int made = Events("trigger.event.ok", t);
  EXPECT_GT(made, 0);
  EXPECT_LT(made, kEvents);
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'slow' AND handled"), std::to_string(made));
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE event_type = 'slow' AND runs_due AND claimed_by IS NULL"),
            std::to_string(kEvents - made));
  EXPECT_EQ(Scalar("SELECT event_type FROM event ORDER BY \"timestamp\" DESC LIMIT 1"), "server.bye");

  server.reset();
  Started();
  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.ok", t) == kEvents; }));
  EXPECT_EQ(Scalar("SELECT count(DISTINCT data->>'event_id') FROM event WHERE event_type = 'trigger.event.ok'"),
            std::to_string(kEvents));
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE runs_due") == "0"; }));
}

// More runs than a trigger may hold wait in the database and are claimed as room
// frees up; meanwhile another trigger's runs start at once. Each run is made once.
TEST_F(EventTriggerTest, ABacklogWaitsInTheDatabaseWithoutHoldingUpOtherTriggers) {
  if (IsSkipped()) GTEST_SKIP();
  log::SetLevel(log::Level::kDebug);
  log::Capture capture;
  SaveFlow(kFlowA, "slow", Json::array({Json{{"sleep_ms", 200}}, Json{{"emit", "out"}}}));
  SaveFlow(kFlowB, "quick", Json::array({Json{{"emit", "out"}}}));
  const std::string slow = AddTrigger("flood", kFlowA, 0);
  const std::string quick = AddTrigger("quick", kFlowB, 0);
  Server& s = Started();
  const int kFlood = static_cast<int>(kTriggerRunsWaitingPerTrigger + kTriggerRunsRunningPerTrigger) + 100;
  for (int i = 0; i < kFlood; ++i) {
    auto pushed = testing::Parts(s).Events.EventPush(events::CreateUser("flood").SetPersistent(true).Wrap(), 5s);
    ASSERT_TRUE(pushed && *pushed);
  }
  // Waits for room like the flood: the queue may still hold the flood's last events.
  auto pushed = testing::Parts(s).Events.EventPush(events::CreateUser("quick").SetPersistent(true).Wrap(), 5s);
  ASSERT_TRUE(pushed && *pushed);
  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.ok", quick) == 1; }));
  EXPECT_LT(Events("trigger.event.ok", slow), kFlood / 2) << "the quick run waited for the flood";

  ASSERT_TRUE(Eventually([&] { return Events("trigger.event.ok", slow) == kFlood; }, 30s));
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM event WHERE runs_due OR NOT handled AND event_type = 'flood'") == "0"; }));
  s.ShutdownLocking("test");
  EXPECT_EQ(Events("trigger.event.ok", slow), kFlood) << "a run was made twice";
  EXPECT_NE(capture.Text().find("[events] owed runs claimed"), std::string::npos) << "nothing waited in the database";
  log::SetLevel(log::Level::kInfo);
}

// Owed runs claimed by a server that stopped renewing its claim are taken over once
// the lease has run out; a live claim is left to its holder.
TEST_F(EventTriggerTest, OwedRunsOfAServerWhoseLeaseRanOutAreTakenOver) {
  if (IsSkipped()) GTEST_SKIP();
  SaveFlow(kFlowA, "ok flow", Json::array({Json{{"emit", "out"}}}));
  const std::string t = AddTrigger("owed", kFlowA, 0);
  const std::string insert =
      "INSERT INTO event (id, kind, event_type, persistent, runs_due, claimed_by, claimed_at) "
      "VALUES ($1, 'usr', 'owed', true, true, $2, now() - $3::interval)";
  const std::string dead = "5b0e2c1d-3f4a-4b5c-8d6e-7f8091a2b3c4", alive = "6c1f3d2e-4a5b-4c6d-9e7f-8091a2b3c4d5",
                    never = "7d2a4e3f-5b6c-4d7e-8f90-91a2b3c4d5e6";
  ASSERT_TRUE(pool->Exec(insert, {dead, "server-that-died", "1 hour"}));
  ASSERT_TRUE(pool->Exec(insert, {alive, "server-alive", "1 second"}));
  ASSERT_TRUE(pool->Exec("INSERT INTO event (id, kind, event_type, persistent, runs_due) VALUES ($1, 'usr', 'owed', true, true)",
                         {never}));
  Started();
  // A run's result event and its row's mark are stored in either order.
  const auto rows = [&] {
    return Scalar("SELECT string_agg(id::text || ' ' || handled || ' ' || runs_due, ',' ORDER BY id) FROM event "
                  "WHERE event_type = 'owed'");
  };
  const std::string want = dead + " true false," + alive + " false true," + never + " true false";
  EXPECT_TRUE(Eventually([&] { return rows() == want && Events("trigger.event.ok", t) == 2; })) << rows();
  EXPECT_EQ(Events("trigger.event.ok", t), 2);
}
}  // namespace
}  // namespace quelta::server
