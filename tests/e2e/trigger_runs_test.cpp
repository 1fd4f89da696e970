// Triggers made over the admin API take effect in the running server, without a
// restart: event triggers run their flow for matching events until deleted, two
// quick changes both reach the server, a once-off schedule runs once, and a cron
// trigger switched off stops.
//
// Each run is seen through what its flow writes: the target flows store an event
// that holds their input, marked per test. Sync completion is seen the same way:
// witness triggers on "trigger.event.sync" and "trigger.schedule.sync" run flows
// that store an event per sync, the first with the number of triggers it loaded.

#include <future>

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// A task flow of one event node that stores an event of `type`: with the node's
// input as its data, or with `data` when given.
Json RecorderFlow(const std::string& name, const std::string& type, const std::string& data = "") {
  Json config = {{"type", type}, {"persistent", true}, {"include_node_input", data.empty()}};
  if (!data.empty()) config["input_json"] = data;
  Json node = {{"id", "rec"},           {"type", "event"}, {"version", "0"},     {"name", "rec"}, {"config", config},
               {"stack_level_id", "l1"}, {"stack_level_pos", 1}, {"input_flow", true}};
  return TaskFlow(name, Json::array({node}));
}

class TriggerRuns : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    target_ = CreateFlow(RecorderFlow("tr-target", "e2e.tr.ran"));
    control_ = CreateFlow(RecorderFlow("tr-control", "e2e.tr.control"));
    // A webhook whose flow raises "e2e.tr.ping" with the webhook input as data.
    const std::string raiser = CreateActiveFlow(RecorderFlow("tr-raiser", "e2e.tr.ping"));
    EXPECT_EQ(Api("POST", "/webhooks", {{"key", "tr-ping"}, {"flow_id", raiser}, {"output", "none"}}).status, 201);
    const std::string since = DbNow();
    Trigger({{"name", "tr-witness-events"}, {"event_type", "trigger.event.sync"}, {"active", true},
             {"flow_id", CreateFlow(RecorderFlow("tr-witness-e", "e2e.tr.event-sync"))}});
    Trigger({{"name", "tr-witness-schedules"}, {"event_type", "trigger.schedule.sync"}, {"active", true},
             {"flow_id", CreateFlow(RecorderFlow("tr-witness-s", "e2e.tr.schedule-sync", R"({"s":1})"))}});
    EXPECT_TRUE(EventSyncLoaded(since));
  }

  // Creates an event trigger; gives its id.
  static std::string Trigger(const Json& body) {
    HttpResponse r = Api("POST", "/events/trigger", body);
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = BodyJson(r);
    return j.is_object() && j.contains("id") ? j["id"].get<std::string>() : "";
  }

  static std::string DbNow() { return Sql("SELECT clock_timestamp()::text")[0][0].as<std::string>(); }

  // Waits until an event-trigger sync stored after `since` has loaded as many
  // triggers as are active now.
  static bool EventSyncLoaded(const std::string& since) {
    const std::string active = Sql("SELECT count(*)::text FROM trigger_event WHERE active")[0][0].as<std::string>();
    return Eventually([&] {
      return Sql("SELECT count(*) FROM event WHERE event_type = 'e2e.tr.event-sync' AND timestamp > $1::timestamptz "
                 "AND data->>'triggers' = $2",
                 {since, active})[0][0]
                 .as<int>() > 0;
    });
  }

  // Waits until a schedule sync has ended after `since`.
  static bool ScheduleSynced(const std::string& since) {
    return Eventually([&] {
      return Sql("SELECT count(*) FROM event WHERE event_type = 'e2e.tr.schedule-sync' AND timestamp > $1::timestamptz",
                 {since})[0][0]
                 .as<int>() > 0;
    });
  }

  // Raises "e2e.tr.ping" with `marker` in its data.
  static void Ping(const std::string& marker) {
    HttpResponse r = Inbound("POST", "/w/tr-ping", {{"Content-Type", "application/json"}}, Json{{"m", marker}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // How many events of `type` hold `marker`: the runs of the flow that stores them.
  static int Runs(const std::string& type, const std::string& marker) {
    return Sql("SELECT count(*) FROM event WHERE event_type = $1 AND data::text LIKE '%\"' || $2 || '\"%'",
               {type, marker})[0][0]
        .as<int>();
  }

  static std::string In(std::chrono::seconds offset) {
    return Sql("SELECT to_char((clock_timestamp() + $1::interval) AT TIME ZONE 'UTC', "
               "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')",
               {std::to_string(offset.count()) + " seconds"})[0][0]
        .as<std::string>();
  }

  static inline std::string target_, control_;
};

TEST_F(TriggerRuns, EventTriggerRunsItsFlowUntilDeleted) {
  std::string since = DbNow();
  const std::string id = Trigger(
      {{"name", "tr-a"}, {"event_type", "e2e.tr.ping"}, {"priority", 10}, {"flow_id", target_}, {"active", true}});
  // A trigger of lower priority that stays: its run comes after the other's would.
  const std::string control = Trigger(
      {{"name", "tr-c"}, {"event_type", "e2e.tr.ping"}, {"priority", 0}, {"flow_id", control_}, {"active", true}});
  ASSERT_TRUE(EventSyncLoaded(since));
  Ping("p1");
  EXPECT_TRUE(Eventually([] { return Runs("e2e.tr.ran", "p1") == 1 && Runs("e2e.tr.control", "p1") == 1; }));

  since = DbNow();
  ASSERT_EQ(Api("DELETE", "/events/trigger/" + id).status, 200);
  ASSERT_TRUE(EventSyncLoaded(since));
  Ping("p2");
  ASSERT_TRUE(Eventually([] { return Runs("e2e.tr.control", "p2") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Runs("e2e.tr.ran", "p2"), 0);
  EXPECT_EQ(Api("DELETE", "/events/trigger/" + control).status, 200);
}

// Changes that follow one another closely each request a sync while an earlier
// one may be running: every one of them reaches the server.
TEST_F(TriggerRuns, QuickChangesAllTakeEffect) {
  // Many active triggers of another type make each sync take long enough for the
  // changes below to arrive while one is under way.
  Sql("INSERT INTO trigger_event (name, event_type, flow_id, active) "
      "SELECT 'tr-bulk-' || i, 'e2e.tr.bulk', $1::uuid, true FROM generate_series(1, 20000) AS i",
      {target_});
  const std::string since = DbNow();
  // Created inactive and switched on at once.
  const std::string late = Trigger({{"name", "tr-q-late"}, {"event_type", "e2e.tr.ping"}, {"flow_id", target_}});
  ASSERT_EQ(Api("PATCH", "/events/trigger/" + late,
                {{"name", "tr-q-late"}, {"event_type", "e2e.tr.ping"}, {"flow_id", target_}, {"active", true}})
                .status,
            200);
  // Four created side by side, one of them inactive.
  std::vector<std::future<std::string>> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(std::async(std::launch::async, [i] {
      return Trigger({{"name", "tr-q-" + std::to_string(i)}, {"event_type", "e2e.tr.ping"}, {"flow_id", target_},
                      {"active", i != 3}});
    }));
  }
  std::vector<std::string> ids = {late};
  for (auto& m : made) ids.push_back(m.get());
  ASSERT_TRUE(EventSyncLoaded(since));
  Ping("q1");
  EXPECT_TRUE(Eventually([] { return Runs("e2e.tr.ran", "q1") == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Runs("e2e.tr.ran", "q1"), 4) << "the inactive trigger stays out of the table";
  for (const auto& id : ids) EXPECT_EQ(Api("DELETE", "/events/trigger/" + id).status, 200);
  Sql("DELETE FROM trigger_event WHERE event_type = 'e2e.tr.bulk'");
}

TEST_F(TriggerRuns, OnceOffScheduleRunsOnce) {
  HttpResponse r = Api("POST", "/schedule",
                       {{"name", "tr-once"}, {"flow_id", target_}, {"once", true}, {"active", true},
                        {"run_after_ts", In(std::chrono::seconds(2))}, {"flow_input", {{"m", "o1"}}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = BodyJson(r)["id"];
  ASSERT_TRUE(Eventually([] { return Runs("e2e.tr.ran", "o1") == 1; }, std::chrono::seconds(15)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Runs("e2e.tr.ran", "o1"), 1);
  EXPECT_EQ(Sql("SELECT concat_ws(',', active, ts_last_run >= run_after_ts, coalesce(last_run_error, '')) "
                "FROM trigger_schedule WHERE id = $1",
                {id})[0][0]
                .as<std::string>(),
            "f,t,");
}

TEST_F(TriggerRuns, CronTriggerSwitchedOffStops) {
  Json body = {{"name", "tr-cron"}, {"flow_id", target_}, {"cron", "@every 5s"}, {"active", true},
               {"flow_input", {{"m", "c1"}}}};
  HttpResponse r = Api("POST", "/schedule", body);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = BodyJson(r)["id"];
  ASSERT_TRUE(Eventually([] { return Runs("e2e.tr.ran", "c1") >= 1; }, std::chrono::seconds(15)));

  const std::string since = DbNow();
  body["id"] = id;
  body["active"] = false;
  ASSERT_EQ(Api("PATCH", "/schedule/" + id, body).status, 200);
  ASSERT_TRUE(ScheduleSynced(since));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a run that had already begun ends
  const int runs = Runs("e2e.tr.ran", "c1");
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(Runs("e2e.tr.ran", "c1"), runs);
}

}  // namespace
}  // namespace quelta::e2e
