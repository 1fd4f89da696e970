// Three real servers on one database. A flow update through one reaches the
// others (time printed); a hundred schedules fire once per period across all of
// them, never once per server; the scheduling server killed with SIGKILL, another
// takes over (time and runs printed). The schedules run for QUELTA_CLUSTER_WINDOW
// seconds (default 20).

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

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace quelta::cluster {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::HttpResponse;
using testing::ServerProcess;
using Steady = std::chrono::steady_clock;

// The line a server logs when it starts firing the schedule triggers.
constexpr const char* kSchedulingLine = "this server now fires the schedule triggers";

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
  return w >= 10 ? w : 20;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A task flow of one node of `type` with `config`.
Json OneNodeFlow(const std::string& name, const std::string& type, Json config) {
  Json node = {{"id", "n1"},           {"type", type},          {"version", "0"},     {"name", "n1"},
               {"config", std::move(config)}, {"stack_level_id", "l1"}, {"stack_level_pos", 1}, {"input_flow", true}};
  return {{"name", name},
          {"mode", "task"},
          {"task_levels", Json::array({{{"id", "l1"}, {"order", 1}, {"name", "one"}}})},
          {"nodes", Json::array({node})}};
}

// A flow that stores an event of `type` holding its input.
Json RecorderFlow(const std::string& name, const std::string& type) {
  return OneNodeFlow(name, "event", {{"type", type}, {"persistent", true}, {"include_node_input", true}});
}

// A flow answering {"v": v}.
Json VersionFlow(const std::string& name, int v) {
  return OneNodeFlow(name, "javascript", {{"code", "$out = {v: " + std::to_string(v) + "};"}});
}

// The three servers, shared by the suite's tests in order (the last one kills one).
class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    auto database = std::make_shared<testing::TestDatabase>();
    // One after the other: the first migrates and makes the default user.
    for (int i = 0; i < 3; ++i) servers_.push_back(std::make_unique<ServerProcess>(database));
    Json login = {{"username", ServerProcess::kUsername}, {"password", ServerProcess::kPassword}};
    HttpResponse r = testing::Http("POST", servers_[0]->AdminUrl() + "/api/public/authenticate",
                                   {{"Content-Type", "application/json"}}, login.dump());
    token_ = Json::parse(r.body, nullptr, false).value("token", "");
  }
  static void TearDownTestSuite() {
    for (auto& s : servers_) {
      if (s->Running()) EXPECT_EQ(s->Stop(), 0) << s->Log();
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
    if (activate) EXPECT_EQ(Api(s, "GET", "/flow/activate/" + id).status, 200);
    return id;
  }
  static pqxx::result Sql(const std::string& sql, const std::vector<std::string>& params = {}) {
    pqxx::connection c(servers_[0]->Database().connection_string());
    pqxx::work w(c);
    pqxx::result r = params.empty() ? w.exec(sql) : w.exec_params(sql, params[0]);
    w.commit();
    return r;
  }
  // Makes `count` schedules "@every 5s" of `flow`, marked prefix + number, spread over the servers.
  static std::vector<std::string> Schedules(const std::string& flow, const std::string& prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ServerProcess& s = *servers_[static_cast<size_t>(i) % servers_.size()];
      HttpResponse r = Api(s, "POST", "/schedule",
                           {{"name", prefix + std::to_string(i)}, {"flow_id", flow}, {"cron", "@every 5s"},
                            {"active", true}, {"flow_input", {{"m", prefix + std::to_string(i)}}}});
      EXPECT_EQ(r.status, 201) << r.body;
      ids.push_back(Json::parse(r.body, nullptr, false).value("id", ""));
    }
    return ids;
  }
  static void StopSchedules(ServerProcess& s, const std::vector<std::string>& ids) {
    for (const auto& id : ids) EXPECT_EQ(Api(s, "DELETE", "/schedule/" + id).status, 200);
  }
  // Per marker of `prefix`: the number of runs and the shortest and longest gap
  // between two of them, in seconds.
  struct Runs {
    int count = 0;
    double minGap = 1e9, maxGap = 0;
  };
  static std::map<std::string, Runs> RunsOf(const std::string& prefix) {
    std::map<std::string, Runs> out;
    auto rows = Sql(
        "SELECT m, count(*), coalesce(min(gap), 1e9), coalesce(max(gap), 0) FROM ("
        "  SELECT m, extract(epoch FROM ts - lag(ts) OVER (PARTITION BY m ORDER BY ts))::float8 AS gap FROM ("
        "    SELECT substring(data::text FROM '\"m\": \"([a-z]+[0-9]+)\"') AS m, timestamp AS ts"
        "    FROM event WHERE event_type = 'e2e.cluster.ran') e) g "
        "WHERE m LIKE $1 || '%' GROUP BY m",
        {prefix});
    for (const auto& row : rows) {
      out[row[0].as<std::string>()] = Runs{row[1].as<int>(), row[2].as<double>(), row[3].as<double>()};
    }
    return out;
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
  const auto ids = Schedules(flow, "h", 100);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  StopSchedules(*servers_[1], ids);
  std::this_thread::sleep_for(2s);  // runs under way end
  const auto runs = RunsOf("h");
  ASSERT_EQ(runs.size(), 100u) << "some schedules never ran";
  int total = 0;
  for (const auto& [m, r] : runs) {
    total += r.count;
    // Fired on three servers a schedule runs three times per period, a few ms apart.
    EXPECT_GE(r.minGap, 3.0) << m << " ran twice in one period";
    EXPECT_LE(r.count, window / 5 + 1) << m;
    EXPECT_GE(r.count, window / 5 - 1) << m;
  }
  std::cout << "[cluster] 100 schedules every 5 s for " << window << " s: " << total << " runs (expected about "
            << 100 * (window / 5) << "), none twice in one period\n";
}

TEST_F(Cluster, TheSchedulingServerKilledAnotherTakesOver) {
  const std::string flow = Sql("SELECT id::text FROM flow WHERE name = 'cl-recorder'")[0][0].as<std::string>();
  const int victim = SchedulingServer();
  ASSERT_GE(victim, 0) << "no server fires schedules";
  ServerProcess& survivor = *servers_[(static_cast<size_t>(victim) + 1) % servers_.size()];
  const auto ids = Schedules(flow, "k", 10);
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
  StopSchedules(survivor, ids);
  std::this_thread::sleep_for(2s);

  const auto runs = RunsOf("k");
  ASSERT_EQ(runs.size(), 10u);
  int total = 0;
  double longest = 0;
  for (const auto& [m, r] : runs) {
    total += r.count;
    longest = std::max(longest, r.maxGap);
    EXPECT_GE(r.minGap, 3.0) << m << " ran twice in one period around the takeover";
  }
  std::cout << "[cluster] scheduling server " << victim << " killed; server " << successor << " took over after "
            << takeover << " ms; 10 schedules ran " << total << " times in about 26 s, longest gap " << longest
            << " s\n";
  // The dead server's heartbeat expires: the survivors count two.
  EXPECT_TRUE(Eventually([&] { return Json::parse(Api(survivor, "GET", "/server/info").body)["servers_live"] == 2; },
                         40s));
}

}  // namespace
}  // namespace quelta::cluster
