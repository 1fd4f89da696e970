/*
 * Checks that data of several JSON kinds, null included, comes out unchanged in a new envelope,
 * and that the node is offered in every mode without settings.
 */
#include "pkg/nodes/hl_passthrough/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::hl_passthrough {
namespace {

using testing::J;
using testing::NodeHarness;

TEST(PassthroughTest, ForwardsAnyDataInANewEnvelope) {
  for (const char* text : {R"({"a":[1,{"b":null}]})", "[1,2,3]", "\"text\"", "null", "7"}) {
    SCOPED_TRACE(text);
    NodeHarness h(Json::object(), J(text));
    // A fresh node and harness for each text, because Only() accepts exactly one emission.
    BaseNode node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("out"), J(text));  // also checks: new id, origin "node"
    // Equal JSON is not enough; the type recorded on the envelope must survive as well.
    EXPECT_EQ(h.Outputs->front().Env.Type, h.Ctx.InputEnv.Type);
  }
}

TEST(PassthroughTest, SpecAndConfig) {
  BaseNode node;
  nodespec::NodeSpec spec = node.Spec();
  EXPECT_EQ(spec.Identifier, "passthrough--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_FALSE(spec.Cache);
  ASSERT_EQ(spec.Attachments.size(), 2u);
  EXPECT_EQ(spec.Attachments.at("in").Name, "Input");
  EXPECT_EQ(spec.Attachments.at("out").Description, "Default output");
  EXPECT_TRUE(spec.Fields.empty());
  // An unknown key is accepted, as the configuration is never looked at.
  EXPECT_TRUE(node.CheckConfig(nodespec::TNodeConfig{J(R"({"anything":1})")}));
}

}  // namespace
}  // namespace quelta::nodes::hl_passthrough
