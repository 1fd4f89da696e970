/*
 * Runs the split node through the harness, which records emissions in call order, and checks the
 * ports, data, envelope ids and the declared spec.
 */
#include "pkg/nodes/hl_branch/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::hl_branch {
namespace {

using testing::J;
using testing::NodeHarness;

TEST(BranchTest, EmitsTwoEqualEnvelopesOutFirst) {
  NodeHarness h(Json::object(), J(R"({"a":[1,2]})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.Outputs->size(), 2u);
  const auto& first = (*h.Outputs)[0];
  const auto& second = (*h.Outputs)[1];
  EXPECT_EQ(first.Port, "out");
  EXPECT_EQ(second.Port, "out2");
  EXPECT_EQ(first.Data(), J(R"({"a":[1,2]})"));
  EXPECT_EQ(second.Data(), first.Data());
  // Equal data must not mean a shared envelope: both ids differ from each other, and the first
  // also differs from the input's.
  EXPECT_NE(first.Env.Id, second.Env.Id);
  EXPECT_NE(first.Env.Id, h.Ctx.InputEnv.Id);
  EXPECT_EQ(first.Env.Origin, data::kOriginNode);
  EXPECT_EQ(second.Env.Origin, data::kOriginNode);
}

TEST(BranchTest, SharedInstanceServesRunsInTurn) {
  // The registry hands out one instance; it must keep nothing between runs.
  Node node;
  // Each harness captures into its own output list, so a node that held on to the first context
  // would show up as wrong data or a wrong count in the second.
  NodeHarness a(Json::object(), Json("a"));
  NodeHarness b(Json::object(), Json("b"));
  ASSERT_TRUE(a.Run(node));
  ASSERT_TRUE(b.Run(node));
  EXPECT_EQ((*a.Outputs)[1].Data(), Json("a"));
  EXPECT_EQ((*b.Outputs)[0].Data(), Json("b"));
  EXPECT_EQ(b.Outputs->size(), 2u);
}

TEST(BranchTest, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "branch--0");
  EXPECT_EQ(spec.Name, "Split");
  EXPECT_TRUE(spec.ModeGraph);
  // Cache must stay off, unlike for the merge node, which depends on state kept between
  // deliveries.
  EXPECT_FALSE(spec.ModeTask || spec.ModeWeb || spec.Cache);
  ASSERT_EQ(spec.Attachments.size(), 3u);
  EXPECT_EQ(spec.Attachments.at("out").Name, "Output 1");
  EXPECT_EQ(spec.Attachments.at("out2").Name, "Output 2");
  EXPECT_EQ(spec.Attachments.at("out2").Description, "");
}

}  // namespace
}  // namespace quelta::nodes::hl_branch
