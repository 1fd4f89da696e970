/*
 * Runs the node in a harness whose SetFlowOutput stores each envelope in a list, so that the tests
 * can compare what became the flow output with what was emitted on "out". They cover the choice
 * between configured text and input, the literal null, failing data and the spec. Stored configs
 * go straight to CheckConfig, while run-time failures go through the harness.
 */
#include "pkg/nodes/x_output/node.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_output {
namespace {

using testing::J;
using testing::NodeHarness;

// The callback captures its own copy of the shared_ptr instead of the harness, so the list stays
// alive as long as the callback does. The local `s` is needed because a member cannot be captured
// by name.
struct OutputHarness : NodeHarness {
  std::shared_ptr<std::vector<data::Envelope>> set = std::make_shared<std::vector<data::Envelope>>();
  OutputHarness(Json config, Json input) : NodeHarness(std::move(config), std::move(input)) {
    auto s = set;
    Engine().SetFlowOutput = [s](const data::Envelope& env) -> Result<void> {
      s->push_back(env);
      return {};
    };
  }
};

TEST(OutputTest, ConfiguredJsonWinsOverInput) {
  OutputHarness h(J(R"({"input_json":"{\"answer\":42}"})"), J(R"({"ignored":true})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.set->size(), 1u);
  EXPECT_EQ(h.set->front().GetData(), J(R"({"answer":42})"));
  EXPECT_EQ(h.Only("out"), J(R"({"answer":42})"));
  // The same envelope is the flow output and the emission.
  EXPECT_EQ(h.Outputs->front().Env.Id, h.set->front().Id);
}

TEST(OutputTest, InputBecomesOutputWithoutConfiguredJson) {
  OutputHarness h(Json::object(), J("[1,2]"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.set->size(), 1u);
  EXPECT_EQ(h.set->front().GetData(), J("[1,2]"));
  EXPECT_EQ(h.Only("out"), J("[1,2]"));
}

// The text "null" is not empty, so it counts as configured: the input {"a":1} is ignored and the
// flow output is a JSON null, not a missing one.
TEST(OutputTest, NullLiteralIsAValidOutput) {
  OutputHarness h(J(R"({"input_json":"null"})"), J(R"({"a":1})"));
  Node node;
  EXPECT_TRUE(node.CheckConfig(h.Ctx.Config));
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.set->size(), 1u);
  EXPECT_TRUE(h.set->front().GetData().is_null());
}

TEST(OutputTest, Failures) {
  Node node;
  // An expression outside a JSON string is not JSON as stored.
  Result<void> check = node.CheckConfig(nodespec::TNodeConfig{J(R"({"input_json":"{\"n\": ${vars:n}}"})")});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "invalid input JSON");
  EXPECT_TRUE(node.CheckConfig(nodespec::TNodeConfig{J(R"({"input_json":""})")}));

  // Substitution that produced broken JSON.
  OutputHarness broken(J(R"({"input_json":"{\"n\": }"})"), Json::object());
  Result<void> r = broken.Run(node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not convert input to JSON data");
  // Parsing fails before SetFlowOutput and OutputFn are reached, so neither list may have an
  // entry.
  EXPECT_TRUE(broken.set->empty());
  EXPECT_TRUE(broken.Outputs->empty());

  // Input data with no JSON form (built in code; never from JSON text).
  OutputHarness nan(Json::object(), Json::object());
  // The empty config matters here: with text in "input_json" the node would not look at the NaN.
  nan.Ctx.InputEnv.Data = std::make_shared<const Json>(std::numeric_limits<double>::quiet_NaN());
  r = nan.Run(node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "node input contains invalid JSON data");
}

TEST(OutputTest, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "output--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && !spec.ModeWeb);
  const nodespec::TField& f = spec.Fields.at("input_json");
  EXPECT_EQ(f.UiType, "json");
  EXPECT_EQ(f.Name, "JSON");
  EXPECT_TRUE(f.SupportsExpression);
  EXPECT_EQ(f.Order, 1);
}

}  // namespace
}  // namespace quelta::nodes::x_output
