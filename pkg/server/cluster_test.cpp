// Several servers on one database: the notice form, cache drops reaching the
// other server, a lost channel dropping the whole cache, one scheduling server
// and its successor, the count of live servers.

#include <gtest/gtest.h>

#include "pkg/server/runtime/cluster_notices.h"
#include "pkg/server/test_server.h"

namespace quelta::server::testing {
namespace {

using namespace std::chrono_literals;
using Kind = ClusterNotice::Kind;

TEST(ClusterNoticeForm, PayloadsRoundTripAndForeignOnesAreRefused) {
  const std::vector<ClusterNotice> notices = {
      {.Sender = "a", .What = Kind::kDropEntry, .Space = CacheSpace::kServer, .Key = "__flow::x"},
      // A key-value key may hold newlines of its own: everything after the kind is the key.
      {.Sender = "a", .What = Kind::kDropEntry, .Space = CacheSpace::kKeyValue, .Key = "p::line\nline"},
      {.Sender = "b", .What = Kind::kDropAll},
      {.Sender = "b", .What = Kind::kSyncEventTriggers},
      {.Sender = "b", .What = Kind::kSyncScheduleTriggers},
  };
  for (const auto& n : notices) {
    auto back = ParseClusterNotice(FormatClusterNotice(n));
    ASSERT_TRUE(back) << FormatClusterNotice(n);
    EXPECT_EQ(back->Sender, n.Sender);
    EXPECT_EQ(back->What, n.What);
    EXPECT_EQ(back->Key, n.Key);
    if (n.What == Kind::kDropEntry) EXPECT_EQ(back->Space, n.Space);
  }
  for (std::string_view bad : {"", "a", "\ns\nk", "a\n", "a\nx", "a\ns", "a\nsk", "a\n*extra", "a\ne\n"}) {
    EXPECT_FALSE(ParseClusterNotice(bad)) << bad;
  }
}

// Two servers over one database, both started.
class ClusterTest : public ServerTest {
 protected:
  void TearDown() override {
    other.reset();
    ServerTest::TearDown();
  }

  Server& StartOther() {
    ServerDeps deps;
    deps.Clock = &clock;
    other = CreateServer(pool, opts, deps);
    other->InstanceId = "0b8a4b0e-5f55-4f3c-9a55-2f2d8c2d7a11";
    auto ok = other->Start();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    return *other;
  }

  std::unique_ptr<Server> other;
};

TEST_F(ClusterTest, AWriteOnOneServerDropsTheEntryOnTheOtherAndOnlyThatOne) {
  InsertFlow(kFlowA, "a", true);
  InsertFlow(kFlowB, "b", true);
  Server& a = Started();
  Server& b = StartOther();
  StoreCache& cacheA = Parts(a).Store;
  ASSERT_TRUE(cacheA.GetFlowDefActive("live", kFlowA));
  ASSERT_TRUE(cacheA.GetFlowDefActive("live", kFlowB));
  ASSERT_TRUE(cacheA.CacheGetActiveFlow(kFlowA));

  auto written = StoreCacheWrites::Flow(Parts(b).Store, kFlowA, []() -> Result<int64_t> { return 1; });
  ASSERT_TRUE(written);
  EXPECT_TRUE(Eventually([&] { return cacheA.CacheGetActiveFlow(kFlowA) == nullptr; }, 5s));
  EXPECT_TRUE(cacheA.CacheGetActiveFlow(kFlowB));
  // A write that did not reach the table tells nobody.
  ASSERT_TRUE(cacheA.GetFlowDefActive("live", kFlowA));
  (void)StoreCacheWrites::Flow(Parts(b).Store, kFlowA, []() -> Result<int64_t> { return 0; });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(cacheA.CacheGetActiveFlow(kFlowA));
}

TEST_F(ClusterTest, KeyValueWritesReachTheOtherServersCache) {
  Server& a = Started();
  Server& b = StartOther();
  const std::string flow = kFlowA;
  InsertFlow(kFlowA, "a");
  ASSERT_TRUE(Parts(a).Store.StoreSet("p", "k", true, std::nullopt, "1", flow));
  ASSERT_EQ(*Parts(b).Store.StoreGet("p", "k", true, false), Json(1));  // cached on b now
  ASSERT_TRUE(Parts(a).Store.StoreSet("p", "k", true, std::nullopt, "2", flow));
  EXPECT_TRUE(Eventually([&] { return *Parts(b).Store.StoreGet("p", "k", true, false) == Json(2); }, 5s));
  ASSERT_TRUE(Parts(a).Store.StoreRemove("p", "k"));
  EXPECT_TRUE(Eventually([&] { return !*Parts(b).Store.StoreGet("p", "k", true, false); }, 5s));
}

TEST_F(ClusterTest, ALostChannelDropsTheWholeCacheWhenItComesBack) {
  InsertFlow(kFlowA, "a", true);
  Server& a = Started();
  StoreCache& cache = Parts(a).Store;
  ASSERT_TRUE(cache.GetFlowDefActive("live", kFlowA));
  ASSERT_TRUE(pool->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE application_name = $1 AND datname = current_database()",
                          {std::string(db::kSessionApplicationName)}));
  EXPECT_TRUE(Eventually([&] { return cache.CacheGetActiveFlow(kFlowA) == nullptr; }, 10s));
  // Back on the channel: notices arrive again.
  EXPECT_TRUE(Eventually([&] {
    return Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND datname = current_database()",
                  {std::string(db::kSessionApplicationName)}) == "1";
  }));
}

TEST_F(ClusterTest, OneServerSchedulesAndAnotherTakesOverWhenItStops) {
  Server& a = Started();
  EXPECT_TRUE(PartsAccess::Cluster(a).Scheduling());
  EXPECT_EQ(PartsAccess::Cluster(a).ServersLive(), 1);
  Server& b = StartOther();
  EXPECT_FALSE(PartsAccess::Cluster(b).Scheduling());
  EXPECT_EQ(PartsAccess::Cluster(b).ServersLive(), 2);
  // The other counts both at its next heartbeat.
  EXPECT_TRUE(Eventually([&] { return PartsAccess::Cluster(a).ServersLive() == 2; }, 8s));

  a.ShutdownLocking("test");
  EXPECT_TRUE(Eventually([&] { return PartsAccess::Cluster(b).Scheduling(); }, 5s));
  // The stopped server's heartbeat is gone at once.
  EXPECT_EQ(Scalar("SELECT count(*) FROM server_state WHERE key LIKE 'heartbeat:%'"), "1");
}

}  // namespace
}  // namespace quelta::server::testing
