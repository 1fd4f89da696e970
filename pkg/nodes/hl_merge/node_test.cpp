#include "pkg/nodes/hl_merge/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::hl_merge {
namespace {

using testing::J;
using testing::NodeHarness;

// Delivers `input` on `port` to the one node instance, as the graph runner does
// with a cached merge node; gives the data emitted by this delivery.
std::vector<Json> deliver(Node& node, const Json& config, const std::string& port, const Json& input) {
  NodeHarness h(config, input);
  h.Ctx.InputKey = port;
  Result<void> r = h.Run(node);
  EXPECT_TRUE(r);
  std::vector<Json> out;
  for (const auto& e : *h.Outputs) {
    EXPECT_EQ(e.Port, "out");
    EXPECT_EQ(e.Env.Origin, data::kOriginNode);
    out.push_back(e.Data());
  }
  return out;
}

TEST(MergeTest, PairsLatestDataOfBothPorts) {
  Node node;
  const Json config = Json::object();
  EXPECT_TRUE(deliver(node, config, "in", Json(1)).empty());
  EXPECT_EQ(deliver(node, config, "in2", Json(2)), std::vector<Json>{J(R"({"input1":1,"input2":2})")});
  // Every later delivery emits again with the other port's latest data.
  EXPECT_EQ(deliver(node, config, "in", Json(3)), std::vector<Json>{J(R"({"input1":3,"input2":2})")});
  EXPECT_EQ(deliver(node, config, "in2", J("[4]")), std::vector<Json>{J(R"({"input1":3,"input2":[4]})")});
}

TEST(MergeTest, OnePortOnlyEmitsNothing) {
  Node node;
  EXPECT_TRUE(deliver(node, Json::object(), "in", Json(1)).empty());
  EXPECT_TRUE(deliver(node, Json::object(), "in", Json(2)).empty());
  EXPECT_TRUE(deliver(node, Json::object(), "other", Json(3)).empty());  // unknown port: stored nowhere
}

TEST(MergeTest, ConfiguredKeys) {
  Node node;
  const Json config = J(R"({"key_in1":"left","key_in2":"right"})");
  deliver(node, config, "in2", Json("b"));
  EXPECT_EQ(deliver(node, config, "in", Json("a")), std::vector<Json>{J(R"({"left":"a","right":"b"})")});

  // Equal keys: one member holding the second input's data.
  Node same;
  const Json sameKeys = J(R"({"key_in1":"k","key_in2":"k"})");
  deliver(same, sameKeys, "in", Json("first"));
  EXPECT_EQ(deliver(same, sameKeys, "in2", Json("second")), std::vector<Json>{J(R"({"k":"second"})")});
}

TEST(MergeTest, CheckConfig) {
  Node node;
  EXPECT_TRUE(node.CheckConfig(nodespec::TNodeConfig{J(R"({"key_in2":"b"})")}));  // absent key_in1: default
  EXPECT_TRUE(node.CheckConfig(nodespec::TNodeConfig{J(R"({"key_in1":5})")}));    // not text: default
  Result<void> r = node.CheckConfig(nodespec::TNodeConfig{J(R"({"key_in1":""})")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "input 1 key requires a value");
  r = node.CheckConfig(nodespec::TNodeConfig{J(R"({"key_in2":""})")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "input 2 key requires a value");
}

TEST(MergeTest, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "merge--0");
  EXPECT_TRUE(spec.Cache);
  EXPECT_TRUE(spec.ModeGraph && !spec.ModeTask && !spec.ModeWeb);
  EXPECT_EQ(spec.Attachments.at("in2").Name, "Input 2");
  EXPECT_EQ(spec.Attachments.at("in").Description, "");
  EXPECT_EQ(spec.Fields.at("key_in1").DefaultValue, Json("input1"));
  EXPECT_TRUE(spec.Fields.at("key_in2").IsRequired);
}

}  // namespace
}  // namespace quelta::nodes::hl_merge
