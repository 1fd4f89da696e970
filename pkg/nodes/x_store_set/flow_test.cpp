// A key-value round trip through the engine: set, get, list, remove and get
// again in one task flow, against the in-memory host's store.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_store_set {
namespace {

using namespace engine2::testing;
using testing::J;

// Puts one node on each of five levels, so that each step sees what the earlier ones left in the
// store. The set has no persist setting and therefore stores a persistent item, yet the listing in
// mode "only_cache" is expected to find it as well.
TEST(KvFlowTest, RoundTrip) {
  engine2::MemoryHost host;
  flow::TFlow f = TaskFlow(
      kFlowA, {Level("L1", 1), Level("L2", 2), Level("L3", 3), Level("L4", 4), Level("L5", 5)},
      {Typed("set", "kv_set", Json{{"key", "item.1"}, {"prefix", "orders"}, {"input_node", true}}, "L1"),
       Typed("get", "kv_get",
             Json{{"key", "item.1"}, {"prefix", "orders"}, {"read_mode", "cache_then_db"}, {"data_key_value", "got"}},
             "L2"),
       Typed("keys", "kv_keys", Json{{"prefix", "orders"}, {"read_mode", "only_cache"}, {"keys_only", true}}, "L3"),
       Typed("rm", "kv_rm", Json{{"key", "item.1"}, {"prefix", "orders"}}, "L4"),
       Typed("again", "kv_get",
             Json{{"key", "item.1"}, {"prefix", "orders"}, {"read_mode", "cache_then_db"}, {"default_json", "\"none\""}},
             "L5")});
  auto e = engine2::Create("editor", "test");
  e->SetFacilities(host.Facilities());
  auto set = e->SetFlow(f, registry::Global());
  ASSERT_TRUE(set) << set.error().message;
  // This input is what the set node stores, because its input_node is true.
  ASSERT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, J(R"({"qty":2,"sku":"A-1"})"))));
  auto ran = e->Run();
  ASSERT_TRUE(ran) << ran.error().message;

  std::vector<Json> outputs;
  for (const data::Envelope& out : e->GetData().Outputs) outputs.push_back(out.GetData());
  // One output per node, in level order. The count is asserted first because the lines below index
  // into the list.
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(outputs[0], J(R"({"ok":true,"value":{"qty":2,"sku":"A-1"}})"));
  EXPECT_EQ(outputs[1], J(R"({"ok":true,"value":{"qty":2,"sku":"A-1"}})"));
  EXPECT_EQ(outputs[2], J(R"(["item.1"])"));
  EXPECT_EQ(outputs[3], J(R"({"ok":true})"));
  // After the removal the second get misses, so it yields its default, the JSON text "none".
  EXPECT_EQ(outputs[4], J(R"({"ok":false,"value":"none"})"));
  // The get recorded its value in the run's data store.
  const Json* got = e->GetStores().StoreData.Find("got");
  ASSERT_NE(got, nullptr);
  // The second get has no data_key_value, so its default did not replace this value.
  EXPECT_EQ(*got, J(R"({"qty":2,"sku":"A-1"})"));
}

// Shows that a reserved prefix is caught when the flow is set, so Run is not called at all.
TEST(KvFlowTest, ReservedPrefixIsRefusedBeforeTheRun) {
  engine2::MemoryHost host;
  // The key and the input are valid, which leaves the prefix as the only reason to refuse.
  flow::TFlow f = TaskFlow(kFlowA, {Level("L1", 1)},
                           {Typed("set", "kv_set", Json{{"key", "s"}, {"prefix", "__web"}, {"input_json", "1"}}, "L1")});
  auto e = engine2::Create("editor", "test");
  e->SetFacilities(host.Facilities());
  // The validator runs CheckConfig on the stored configuration and refuses it.
  auto set = e->SetFlow(f, registry::Global());
  ASSERT_FALSE(set);
  // Looks for the text inside the message, so further context around it does not matter.
  EXPECT_NE(set.error().message.find("sorry, this prefix is reserved for internal use: __web"), std::string::npos)
      << set.error().message;
}

}  // namespace
}  // namespace quelta::nodes::x_store_set
