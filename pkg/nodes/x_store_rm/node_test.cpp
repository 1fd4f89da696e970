/*
 * Exercises the removal node with a fake StoreRemove that answers as told and notes which item it
 * was asked to remove. Successful and failed removals are checked both in the emitted object and
 * in the recorded status. The remaining tests cover keys refused during the run, runs that fail
 * outright and the specification.
 */
#include "pkg/nodes/x_store_rm/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_store_rm {
namespace {

using testing::J;
using testing::NodeHarness;

// An answer written as {} is a success. The recorder stays empty until the facility is called,
// which lets a test prove that no removal took place.
NodeHarness Harness(Json config, Result<void> answer, std::shared_ptr<std::string> removed) {
  NodeHarness h(std::move(config));
  h.Engine().StoreRemove = [answer, removed](const std::string& prefix, const std::string& key) {
    *removed = prefix + "::" + key;
    return answer;
  };
  return h;
}

TEST(KvRmTest, RemovesAndReports) {
  auto removed = std::make_shared<std::string>();
  {
    NodeHarness h = Harness(Json{{"key", "gone"}, {"prefix", "my.items"}, {"data_key_ok", "ok"}, {"emit_prefix", true}},
                            {}, removed);
    NodeStoreRm node;
    ASSERT_TRUE(h.Run(node));
    // The prefix is in the output because emit_prefix is on; the key is not, since its flag is
    // absent.
    EXPECT_EQ(h.Only("out"), J(R"({"ok":true,"_prefix":"my.items"})"));
    EXPECT_EQ(*removed, "my.items::gone");
    EXPECT_EQ(h.DataValue("ok"), Json(true));
  }
  {
    NodeHarness h = Harness(Json{{"key", "k"}, {"data_key_ok", "ok"}}, Fail("failed to remove store item: x"), removed);
    NodeStoreRm node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("error"), J(R"({"ok":false,"error":"failed to remove store item: x"})"));
    // The status stays at the false recorded before the removal was tried.
    EXPECT_EQ(h.DataValue("ok"), Json(false));
  }
  for (auto [key, text] : {std::pair{"", "key required"}, std::pair{"a b", "invalid key"}}) {
    NodeHarness h = Harness(Json{{"key", key}, {"emit_key", true}}, {}, removed);
    NodeStoreRm node;
    ASSERT_TRUE(h.Run(node));
    // The key is echoed even though it was refused. The extra parentheses keep the commas inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(h.Only("error"), (Json{{"ok", false}, {"error", text}, {"_key", key}}));
  }
}

TEST(KvRmTest, NodeFailures) {
  auto removed = std::make_shared<std::string>();
  NodeStoreRm node;
  NodeHarness reserved = Harness(Json{{"key", "s"}, {"prefix", "__qlt"}}, {}, removed);
  EXPECT_EQ(reserved.Run(node).error().message, "sorry, this prefix is reserved for internal use: __qlt");
  // The reserved prefix stopped the run before the store was touched.
  EXPECT_TRUE(removed->empty());
  NodeHarness badName = Harness(Json{{"key", "s"}, {"data_key_ok", "-"}}, {}, removed);
  EXPECT_EQ(badName.Run(node).error().message, "invalid data_key_ok");
  NodeHarness bare(Json{{"key", "k"}});
  EXPECT_EQ(bare.Run(node).error().message, "engine facility StoreRemove is not available");
}

TEST(KvRmTest, Spec) {
  nodespec::NodeSpec s = NodeStoreRm().Spec();
  // The identifier joins the type to the version "0" that StoreNodeSpec sets.
  EXPECT_EQ(s.Identifier, "kv_rm--0");
  EXPECT_EQ(s.Name, "KV Remove");
  EXPECT_EQ(s.Fields.at("key").Name, "key");
  EXPECT_NE(s.Fields.at("data_key_ok").Description.find("stores.Accepts"), std::string::npos);
}

}  // namespace
}  // namespace quelta::nodes::x_store_rm
