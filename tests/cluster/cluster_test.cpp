// Three real servers on one database. A flow update through one reaches the
// others (time printed); a hundred schedules fire once per period across all of
// them, never once per server; the scheduling server killed with SIGKILL, another
// takes over (time and runs printed); a backlog of persistent events raised through one
// is worked off by all three, each run once; a server killed holding claims on runs has
// them made by another after the lease. The schedules run for QUELTA_CLUSTER_WINDOW
// seconds (default 60; at least 10).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "tests/support/flows.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace quelta::cluster {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::EventNode;
using testing::HttpResponse;
using testing::JsNode;
using testing::Node;
using testing::ServerProcess;
using testing::TaskFlow;
using Steady = std::chrono::steady_clock;

// The line a server logs when it starts firing the schedule triggers.
constexpr const char* kSchedulingLine = "this server now fires the schedule triggers";
constexpr const char* kMetricsToken = "cluster-metrics";

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int Window() {
  const char* v = std::getenv("QUELTA_CLUSTER_WINDOW");
  const int w = v ? std::atoi(v) : 0;
  return w >= 10 ? w : 60;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A flow that stores an event of `type` holding its input.
Json RecorderFlow(const std::string& name, const std::string& type) {
  return TaskFlow(name, Json::array({EventNode("n1", type)}));
}

// A flow answering {"v": v}.
Json VersionFlow(const std::string& name, int v) {
  return TaskFlow(name, Json::array({JsNode("n1", "$out = {v: " + std::to_string(v) + "};")}));
}

// The three servers, shared by the suite's tests in order (the last two kill one each).
class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    auto database = std::make_shared<testing::TestDatabase>();
    // One after the other: the first migrates and makes the default user.
    for (int i = 0; i < 3; ++i) servers_.push_back(std::make_unique<ServerProcess>(database, std::map<std::string, std::string>{{"QUELTA_METRICS_TOKEN", kMetricsToken}}));
    Json login = {{"username", ServerProcess::kUsername}, {"password", ServerProcess::kPassword}};
    HttpResponse r = testing::Http("POST", servers_[0]->AdminUrl() + "/api/public/authenticate",
                                   {{"Content-Type", "application/json"}}, login.dump());
    token_ = Json::parse(r.body, nullptr, false).value("token", "");
  }
  static void TearDownTestSuite() {
    for (auto& s : servers_) {
      if (s->Running()) {
        EXPECT_EQ(s->Stop(), 0) << s->Log();
      }
    }
    servers_.clear();
  }
  void SetUp() override {
    if (!testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (size_t i = 0; i < servers_.size(); ++i) {
      const std::string log = servers_[i]->Log();
      std::cerr << "---- server " << i << " log (tail) ----\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
  }

  static HttpResponse Api(ServerProcess& s, const std::string& method, const std::string& path,
                          const Json& body = nullptr) {
    testing::HttpHeaders headers = {{"Authorization", "Bearer " + token_}};
    if (body.is_null()) return testing::Http(method, s.AdminUrl() + "/api/admin" + path, headers);
    headers.push_back({"Content-Type", "application/json"});
    return testing::Http(method, s.AdminUrl() + "/api/admin" + path, headers, body.dump());
  }
  static std::string CreateFlow(ServerProcess& s, const Json& definition, bool activate) {
    HttpResponse r = Api(s, "POST", "/flow", Json{{"name", definition["name"]}, {"definition", definition}});
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = Json::parse(r.body, nullptr, false).value("id", "");
    if (activate) {
      EXPECT_EQ(Api(s, "GET", "/flow/activate/" + id).status, 200);
    }
    return id;
  }
  template <class... Params>
  static pqxx::result Sql(const std::string& sql, const Params&... params) {
    pqxx::connection c(servers_[0]->Database().connection_string());
    pqxx::work w(c);
    pqxx::result r = w.exec_params(sql, params...);
    w.commit();
    return r;
  }
  // Schedules "@every 5s" and the moments (ours) when each began and ended: a schedule
  // may fire from the request making it until the answer deleting it.
  struct Schedule {
    std::string Id;
    Steady::time_point Asked, Deleted;
  };
  // Makes `count` schedules of `flow`, marked prefix + number, spread over the servers.
  static std::vector<Schedule> Schedules(const std::string& flow, const std::string& prefix, int count) {
    std::vector<Schedule> made;
    for (int i = 0; i < count; ++i) {
      ServerProcess& s = *servers_[static_cast<size_t>(i) % servers_.size()];
      const auto asked = Steady::now();
      HttpResponse r = Api(s, "POST", "/schedule",
                           {{"name", prefix + std::to_string(i)}, {"flow_id", flow}, {"cron", "@every 5s"},
                            {"active", true}, {"flow_input", {{"m", prefix + std::to_string(i)}}}});
      EXPECT_EQ(r.status, 201) << r.body;
      made.push_back({Json::parse(r.body, nullptr, false).value("id", ""), asked, {}});
    }
    return made;
  }
  static void StopSchedules(ServerProcess& s, std::vector<Schedule>& schedules) {
    for (Schedule& t : schedules) {
      EXPECT_EQ(Api(s, "DELETE", "/schedule/" + t.Id).status, 200);
      t.Deleted = Steady::now();
    }
  }
  // Per marker of `prefix`: the number of runs and the shortest and longest gap
  // between two of them, in seconds.
  struct Runs {
    int count = 0;
    double minGap = 1e9, maxGap = 0;
  };
  static std::map<std::string, Runs> RunsOf(const std::string& prefix, const std::string& type = "e2e.cluster.ran") {
    std::map<std::string, Runs> out;
    auto rows = Sql(
        "SELECT m, count(*), coalesce(min(gap), 1e9), coalesce(max(gap), 0) FROM ("
        "  SELECT m, extract(epoch FROM ts - lag(ts) OVER (PARTITION BY m ORDER BY ts))::float8 AS gap FROM ("
        "    SELECT substring(data::text FROM '\"m\": \"([a-z]+[0-9]+)\"') AS m, timestamp AS ts"
        "    FROM event WHERE event_type = $2) e) g "
        "WHERE m LIKE $1 || '%' GROUP BY m",
        prefix, type);
    for (const auto& row : rows) {
      out[row[0].as<std::string>()] = Runs{row[1].as<int>(), row[2].as<double>(), row[3].as<double>()};
    }
    return out;
  }
  // An event trigger on `type` running a flow that waits `wait` and then stores an
  // event "e2e.cluster.worked" holding its input (the run's side effect), and webhook
  // `key` whose flow raises a persistent event of `type` with its input, all made through `s`.
  static void WorkedOff(ServerProcess& s, const std::string& key, const std::string& type, const std::string& wait) {
    const std::string worker = CreateFlow(
        s,
        TaskFlow("cl-work-" + key,
                 Json::array({Node("w", "wait", {{"duration", wait}}), EventNode("rec", "e2e.cluster.worked")})),
        false);
    HttpResponse r = Api(s, "POST", "/events/trigger",
                         {{"name", "cl-on-" + key}, {"event_type", type}, {"flow_id", worker}, {"active", true}});
    ASSERT_TRUE(r.status == 201 || r.status == 200) << r.body;
    const std::string raiser = CreateFlow(s, RecorderFlow("cl-raise-" + key, type), true);
    ASSERT_EQ(Api(s, "POST", "/webhooks", {{"key", key}, {"flow_id", raiser}, {"output", "flow"}}).status, 201);
  }
  // Raises `count` events through webhook `key` of `s`, marked prefix + number, from 16
  // clients; gives the number answered 200.
  static int Raise(ServerProcess& s, const std::string& key, const std::string& prefix, int count) {
    std::atomic<int> next{0}, ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&] {
        for (int i; (i = next++) < count;) {
          const std::string body = Json{{"m", prefix + std::to_string(i)}}.dump();
          if (testing::Http("POST", s.InboundUrl() + "/w/" + key, {{"Content-Type", "application/json"}}, body).status ==
              200)
            ++ok;
        }
      });
    }
    for (auto& c : clients) c.join();
    return ok;
  }
  // The event trigger runs server `s` has made, from its metrics.
  static long EventRunsMade(ServerProcess& s) {
    HttpResponse r = testing::Http("GET", s.AdminUrl() + "/metrics", {{"Authorization", std::string("Bearer ") + kMetricsToken}});
    EXPECT_EQ(r.status, 200);
    long total = 0;
    for (size_t at = r.body.find("quelta_flow_runs_total{"); at != std::string::npos;
         at = r.body.find("quelta_flow_runs_total{", at + 1)) {
      const size_t end = r.body.find('\n', at);
      const std::string line = r.body.substr(at, end - at);
      if (line.find("source=\"event\"") != std::string::npos) total += std::stol(line.substr(line.rfind(' ') + 1));
    }
    return total;
  }
  // The number of owed runs (events of `type` not yet handled).
  static int Owed(const std::string& type) {
    return Sql("SELECT count(*) FROM event WHERE event_type = $1 AND runs_due", type)[0][0].as<int>();
  }

  // RunsOf once no more runs come: read every 2 s until two readings agree (at most 30 s),
  // so that runs under way when their schedules went have stored their events.
  static std::map<std::string, Runs> SettledRunsOf(const std::string& prefix) {
    auto total = [](const std::map<std::string, Runs>& runs) {
      int n = 0;
      for (const auto& [m, r] : runs) n += r.count;
      return n;
    };
    auto runs = RunsOf(prefix);
    for (const auto end = Steady::now() + 30s; Steady::now() < end;) {
      std::this_thread::sleep_for(2s);
      auto again = RunsOf(prefix);
      if (total(again) == total(runs)) break;
      runs = std::move(again);
    }
    return runs;
  }
  // The index of the server that fires schedules: the one live server that said so last.
  static int SchedulingServer() {
    int found = -1;
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i]->Running() && Count(servers_[i]->Log(), kSchedulingLine) > 0) {
        if (found >= 0) ADD_FAILURE() << "two servers fire schedules: " << found << " and " << i;
        found = static_cast<int>(i);
      }
    }
    return found;
  }

  static inline std::vector<std::unique_ptr<ServerProcess>> servers_;
  static inline std::string token_;
};

TEST_F(Cluster, EveryServerCountsTheOthersLive) {
  for (auto& s : servers_) {
    EXPECT_TRUE(Eventually([&] { return Json::parse(Api(*s, "GET", "/server/info").body)["servers_live"] == 3; }, 10s));
  }
}

TEST_F(Cluster, AFlowUpdateThroughOneServerReachesTheOthers) {
  ServerProcess& writer = *servers_[0];
  const std::string id = CreateFlow(writer, VersionFlow("cl-rev", 0), true);
  ASSERT_EQ(Api(writer, "POST", "/webhooks", {{"key", "cl-rev"}, {"flow_id", id}, {"output", "flow"}}).status, 201);
  std::vector<double> reach;
  for (int v = 1; v <= 10; ++v) {
    // The others run (and cache) the active definition first.
    for (size_t i = 1; i < servers_.size(); ++i) {
      const std::string before = Json{{"v", v - 1}}.dump();
      ASSERT_EQ(testing::Http("GET", servers_[i]->InboundUrl() + "/w/cl-rev").body, before);
    }
    Json def = Json::parse(Api(writer, "GET", "/flow/" + id).body)["definition"];
    def["nodes"][0]["config"]["code"] = "$out = {v: " + std::to_string(v) + "};";
    ASSERT_EQ(Api(writer, "PATCH", "/flow/" + id, {{"id", id}, {"name", "cl-rev"}, {"definition", def}}).status, 200);
    // An active flow takes its new definition by a deactivation and an activation.
    ASSERT_EQ(Api(writer, "GET", "/flow/deactivate/" + id).status, 200);
    ASSERT_EQ(Api(writer, "GET", "/flow/activate/" + id).status, 200);
    const auto written = Steady::now();
    for (size_t i = 1; i < servers_.size(); ++i) {
      const std::string want = Json{{"v", v}}.dump();
      ASSERT_TRUE(Eventually([&] { return testing::Http("GET", servers_[i]->InboundUrl() + "/w/cl-rev").body == want; },
                             5s))
          << "server " << i << " still runs the old definition";
    }
    reach.push_back(Ms(Steady::now() - written));
  }
  std::sort(reach.begin(), reach.end());
  std::cout << "[cluster] a flow update reached both other servers in " << reach.front() << " ms (fastest), "
            << reach[reach.size() / 2] << " ms (median), " << reach.back() << " ms (slowest) of " << reach.size()
            << " updates\n";
  RecordProperty("write_reach_max_ms", std::to_string(reach.back()));
}

TEST_F(Cluster, AHundredSchedulesFireOncePerPeriodAcrossTheServers) {
  const int window = Window();
  const std::string flow = CreateFlow(*servers_[0], RecorderFlow("cl-recorder", "e2e.cluster.ran"), false);
  auto schedules = Schedules(flow, "h", 100);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  StopSchedules(*servers_[1], schedules);
  auto runs = SettledRunsOf("h");
  ASSERT_EQ(runs.size(), 100u) << "some schedules never ran";
  int total = 0;
  double periods = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string m = "h" + std::to_string(i);
    const Runs& r = runs[m];
    total += r.count;
    // Each lived from its request to its deletion: about one run per 5 s of that, less
    // one when the first period had not ended, more one for a period begun just before
    // the deletion. Fired by three servers it would run three times as often.
    const double lived = Ms(schedules[static_cast<size_t>(i)].Deleted - schedules[static_cast<size_t>(i)].Asked) / 1000;
    periods += lived / 5;
    EXPECT_LE(r.count, static_cast<int>(lived / 5) + 1) << m << " lived " << lived << " s";
    EXPECT_GE(r.count, static_cast<int>(lived / 5) - 1) << m << " lived " << lived << " s";
    // Fired by two servers a schedule runs twice per period, far less than 5 s apart
    // (a run delayed by load shortens one gap too, but not below 2 s).
    EXPECT_GE(r.minGap, 2.0) << m << " ran twice in one period";
  }
  std::cout << "[cluster] 100 schedules every 5 s for " << window << " s: " << total << " runs (their lives held "
            << static_cast<int>(periods) << " periods), none twice in one period\n";
}

// Every event is raised through server 0, more than it holds in memory for one
// trigger: the runs it has no room for wait in the table, where any server with room
// claims them.
TEST_F(Cluster, ABacklogOfPersistentEventsIsWorkedOffByEveryServerOnceEach) {
  constexpr int kEvents = 1200;
  WorkedOff(*servers_[0], "cl-backlog", "e2e.cluster.backlog", "300ms");
  std::vector<long> before;
  for (auto& s : servers_) before.push_back(EventRunsMade(*s));
  const auto start = Steady::now();
  ASSERT_EQ(Raise(*servers_[0], "cl-backlog", "b", kEvents), kEvents);
  ASSERT_TRUE(Eventually([] { return Owed("e2e.cluster.backlog") == 0; }, 300s))
      << Owed("e2e.cluster.backlog") << " events still owed";
  const double seconds = Ms(Steady::now() - start) / 1000;
  // A run's side effect is committed before the run ends, so before its event stops being owed.
  const auto runs = RunsOf("b", "e2e.cluster.worked");
  EXPECT_EQ(runs.size(), static_cast<size_t>(kEvents)) << "some events never ran";
  int total = 0;
  for (const auto& [m, r] : runs) {
    total += r.count;
    EXPECT_EQ(r.count, 1) << m << " ran " << r.count << " times";
  }
  std::string made;
  long madeTotal = 0;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const long n = EventRunsMade(*servers_[i]) - before[i];
    EXPECT_GT(n, 0) << "server " << i << " made none of the runs";
    madeTotal += n;
    made += (i ? " / " : "") + std::to_string(n);
  }
  EXPECT_EQ(madeTotal, kEvents);
  std::cout << "[cluster] " << kEvents << " persistent events raised through one server, runs of 300 ms: " << total
            << " runs for " << runs.size() << " events in " << seconds << " s; made by the three servers " << made
            << "\n";
}

TEST_F(Cluster, TheSchedulingServerKilledAnotherTakesOver) {
  const std::string flow = Sql("SELECT id::text FROM flow WHERE name = 'cl-recorder'")[0][0].as<std::string>();
  const int victim = SchedulingServer();
  ASSERT_GE(victim, 0) << "no server fires schedules";
  ServerProcess& survivor = *servers_[(static_cast<size_t>(victim) + 1) % servers_.size()];
  auto schedules = Schedules(flow, "k", 10);
  std::this_thread::sleep_for(12s);
  std::map<int, size_t> linesBefore;
  for (size_t i = 0; i < servers_.size(); ++i) linesBefore[static_cast<int>(i)] = Count(servers_[i]->Log(), kSchedulingLine);

  const auto killed = Steady::now();
  EXPECT_EQ(servers_[static_cast<size_t>(victim)]->Kill(), 137);
  int successor = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        for (size_t i = 0; i < servers_.size(); ++i) {
          if (static_cast<int>(i) != victim && Count(servers_[i]->Log(), kSchedulingLine) > linesBefore[static_cast<int>(i)]) {
            successor = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      20s))
      << "no server took over";
  const double takeover = Ms(Steady::now() - killed);
  std::this_thread::sleep_for(12s);
  StopSchedules(survivor, schedules);
  const auto runs = SettledRunsOf("k");
  ASSERT_EQ(runs.size(), 10u);
  int total = 0;
  double longest = 0;
  for (const auto& [m, r] : runs) {
    total += r.count;
    longest = std::max(longest, r.maxGap);
    EXPECT_GE(r.minGap, 2.0) << m << " ran twice in one period around the takeover";
  }
  std::cout << "[cluster] scheduling server " << victim << " killed; server " << successor << " took over after "
            << takeover << " ms; 10 schedules ran " << total << " times in about 26 s, longest gap " << longest
            << " s\n";
  // The dead server's heartbeat expires: the survivors count two.
  EXPECT_TRUE(Eventually([&] { return Json::parse(Api(survivor, "GET", "/server/info").body)["servers_live"] == 2; },
                         40s));
}

// Runs are claimed with a lease: a server killed holding claims has its runs made by
// another once the lease runs out (at least once: a run it had finished but not yet
// marked made is made again).
TEST_F(Cluster, TheRunsClaimedByAKilledServerAreMadeByAnotherAfterTheLease) {
  constexpr int kEvents = 100;
  std::vector<size_t> live;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i]->Running()) live.push_back(i);
  }
  ASSERT_GE(live.size(), 2u);
  ServerProcess& victim = *servers_[live[0]];
  ServerProcess& survivor = *servers_[live[1]];
  // Runs long enough that the victim is still making its first ones when it dies.
  WorkedOff(victim, "cl-claims", "e2e.cluster.claims", "3s");
  const long survivorBefore = EventRunsMade(survivor);
  ASSERT_EQ(Raise(victim, "cl-claims", "d", kEvents), kEvents);
  // The victim stored each event claimed by itself: its claim owner is the one on them.
  const auto owners = Sql("SELECT claimed_by, count(*) FROM event WHERE event_type = 'e2e.cluster.claims' "
                          "AND runs_due AND claimed_by IS NOT NULL GROUP BY claimed_by ORDER BY count(*) DESC");
  ASSERT_FALSE(owners.empty()) << "the victim finished every run before it was killed";
  const std::string owner = owners[0][0].as<std::string>();
  EXPECT_EQ(victim.Kill(), 137);
  const auto killed = Steady::now();
  const int held = Sql("SELECT count(*) FROM event WHERE claimed_by = $1 AND runs_due", owner)[0][0].as<int>();
  ASSERT_GT(held, 0);
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT count(*) FROM event WHERE claimed_by = $1 AND runs_due", owner)[0][0].as<int>() == 0; },
                         120s))
      << "the dead server's claims were never taken over";
  const double takenOver = Ms(Steady::now() - killed) / 1000;
  ASSERT_TRUE(Eventually([] { return Owed("e2e.cluster.claims") == 0; }, 120s));
  const double done = Ms(Steady::now() - killed) / 1000;

  const auto runs = RunsOf("d", "e2e.cluster.worked");
  EXPECT_EQ(runs.size(), static_cast<size_t>(kEvents)) << "some events never ran";
  int twice = 0;
  for (const auto& [m, r] : runs) twice += r.count > 1;
  EXPECT_GT(EventRunsMade(survivor) - survivorBefore, 0);
  std::cout << "[cluster] a server killed holding claims on " << held << " of " << kEvents
            << " owed runs (3 s each): another took them over " << takenOver << " s after the kill (lease "
            << 30 << " s), all done after " << done << " s, " << twice << " events run twice\n";
}

}  // namespace
}  // namespace quelta::cluster
