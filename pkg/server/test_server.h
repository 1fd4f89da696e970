#pragma once
// Test helpers: a server over a fresh migrated database, a hand-moved clock,
// and small row writers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "pkg/db/record.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/test_fixture.h"
#include "pkg/server/server.h"
#include "pkg/utils/clock.h"

namespace quelta::server::testing {

inline constexpr const char* kFlowA = "6f1c2a3e-8b4d-4f5a-9c6e-7d8f9a0b1c2d";
inline constexpr const char* kFlowB = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// A definition text with one node of a type the registry may not know (the
// look-ups under test never validate it).
inline std::string FlowJson(const std::string& id, const std::string& name, const std::string& mode = "task") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","mode":")" + mode + R"(","nodes":[]})";
}

// The parts of a server, for tests that look inside it.
struct ServerParts {
  StoreCache& Store;
  EventBus& Events;
  TaskRunner& Tasks;
  ScheduleTriggers& Schedules;
  Listeners& Http;
};

struct PartsAccess {
  static ServerParts Of(Server& s) { return {s.store_, s.events_, s.tasks_, s.schedules_, s.http_}; }
  static ClusterMember& Cluster(Server& s) { return s.cluster_; }
};

inline ServerParts Parts(Server& s) { return PartsAccess::Of(s); }

// The store cache's raw record writes, for tests of the drops they make.
struct StoreCacheWrites {
  template <class Write>
  static auto Flow(StoreCache& store, const std::string& flowId, Write&& write) {
    return store.WriteFlow(flowId, std::forward<Write>(write));
  }
  template <class Write>
  static auto Vars(StoreCache& store, Write&& write) {
    return store.WriteVars(std::forward<Write>(write));
  }
};

class ServerTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    opts = config::DefaultServerOpts();
    opts.HttpListenAddressAdmin = "127.0.0.1:0";
    opts.HttpListenAddressInbound = "";
  }

  void TearDown() override { server.reset(); }

  // A created server (not started) over the test database.
  Server& Make() {
    ServerDeps deps;
    deps.Clock = &clock;
    server = CreateServer(pool, opts, deps);
    server->InstanceId = "0b8a4b0e-5f55-4f3c-9a55-2f2d8c2d7a11";
    return *server;
  }

  // A created and started server.
  Server& Started() {
    Make();
    auto ok = server->Start();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    return *server;
  }

  // Inserts a saved flow; with `active`, also its active definition
  // (`activeName` names it, so tests can tell the two apart).
  void InsertFlow(const std::string& id, const std::string& name, bool active = false,
                  const std::string& activeName = "") {
    db::SchemaFlow f;
    f.Id = *db::Uuid::Parse(id);
    f.Definition = db::RawJson{FlowJson(id, name)};
    auto ok = db::Create(*pool, f);
    ASSERT_TRUE(ok) << ok.error().message;
    if (!active) return;
    db::SchemaFlowActive a;
    a.FlowId = f.Id;
    a.Revision = 1;
    a.Definition = db::RawJson{FlowJson(id, activeName.empty() ? name : activeName)};
    auto ok2 = db::Create(*pool, a);
    ASSERT_TRUE(ok2) << ok2.error().message;
  }

  // Polls `cond` for up to `limit` of real time (generous: CI machines are loaded).
  template <class F>
  static bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  utils::ManualClock clock{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  config::ServerOpts opts;
  std::unique_ptr<Server> server;
};

}  // namespace quelta::server::testing
