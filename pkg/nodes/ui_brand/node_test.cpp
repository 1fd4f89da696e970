/*
 * Runs the brand node in a harness and checks the stored values, the forwarded input and the
 * declared spec.
 */
#include "pkg/nodes/ui_brand/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::ui_brand {
namespace {

using testing::J;
using testing::NodeHarness;

TEST(BrandTest, WritesAllFiveKeysEmptyOnesIncluded) {
  // The numeric subname is not a text, so it reads as "". The url_web stored beforehand is missing
  // from this configuration and must end up as "" too, which shows that a later brand node
  // replaces earlier values instead of merging with them.
  NodeHarness h(J(R"({"name":"Acme","subname":3})"), J(R"({"page":1})"));
  (void)h.Engine().StoreBrand->Set("url_web", Json("https://old.example"));  // an earlier brand node
  Node node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(Json(*h.Engine().StoreBrand->GetAll()),
            J(R"({"name":"Acme","subname":"","url_web":"","url_logo":"","footer_md":""})"));
  EXPECT_EQ(h.Only("out"), J(R"({"page":1})"));
}

TEST(BrandTest, SpecAndConfig) {
  Node node;
  EXPECT_TRUE(node.CheckConfig(nodespec::TNodeConfig{Json::object()}));  // required is for the editor only
  nodespec::NodeSpec spec = node.Spec();
  // The identifier joins type and version with two dashes: "uibrand" and "0".
  EXPECT_EQ(spec.Identifier, "uibrand--0");
  EXPECT_TRUE(spec.ModeWeb && !spec.ModeTask && !spec.ModeGraph);
  EXPECT_TRUE(spec.Attachments.at("in").Multiple);
  EXPECT_FALSE(spec.Attachments.at("out").Multiple);
  EXPECT_EQ(spec.Fields.at("footer_md").UiType, "markdown");
  EXPECT_FALSE(spec.Fields.at("footer_md").SupportsExpression);
  EXPECT_TRUE(spec.Fields.at("url_logo").SupportsExpression);
  EXPECT_EQ(spec.Fields.at("url_logo").Order, 30);
  EXPECT_EQ(spec.Fields.size(), 5u);
}

}  // namespace
}  // namespace quelta::nodes::ui_brand
