/*
 * Runs condition nodes in the node harness and checks where a run ends up. RunNode executes one
 * fresh node and returns what it emitted, and Ports reduces that list to a string, so one
 * comparison covers both the chosen port and the number of emissions. The tests then look at the
 * routing switches, the error texts and the data that is passed on.
 */
#include "pkg/nodes/x_javascript_condition/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_javascript_condition {
namespace {

using ::testing::StartsWith;

// Expects the run itself to succeed for each script, so a throwing one must show up in the
// emissions and not as a returned error. The harness store is replaced only when the caller passes
// one.
std::vector<nodes::testing::Emitted> RunNode(Json config, const char* input = R"({"name": "Ann"})",
                                             std::shared_ptr<store::Store> data = nullptr) {
  nodes::testing::NodeHarness h(std::move(config));
  h.SetInputText(input);
  if (data) h.Engine().StoreData = std::move(data);
  Node node;
  EXPECT_TRUE(h.Run(node));
  return *h.Outputs;
}

// Joins the ports in emission order; no emission gives "", which is how a dropped input appears in
// the tables.
std::string Ports(const std::vector<nodes::testing::Emitted>& emitted) {
  std::string ports;
  for (const auto& e : emitted) ports += (ports.empty() ? "" : ",") + e.Port;
  return ports;
}

TEST(ConditionNode, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "javascript-condition--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && !spec.ModeWeb);
  EXPECT_EQ(spec.Fields.at("code").DefaultValue, Json(kDefaultCode));
  EXPECT_EQ(spec.Fields.at("errorIsFalse").Order, 30);
  EXPECT_EQ(spec.Attachments.size(), 4u);
}

TEST(ConditionNode, Routing) {
  struct Case {
    Json config;
    std::string ports;
  };
  const Json t = true;
  // When the script throws, errorIsFalse wins over enableError: with both on, nothing goes to
  // "error", and the input goes to "false" only if enableFalse is on as well.
  for (const Case& c : std::vector<Case>{
           {{{"code", "1 === 1"}}, "true"},
           {{{"code", "1"}}, ""},  // truthy, but not the boolean true
           {{{"code", "1"}, {"enableFalse", t}}, "false"},
           {{{"code", "'true'"}, {"enableFalse", t}}, "false"},
           {{{"code", ""}}, "false"},  // empty code: false whatever enableFalse says
           {Json::object(), ""},       // no code: the default comment runs
           {{{"enableFalse", t}}, "false"},
           {{{"code", "throw 1"}}, ""},
           {{{"code", "throw 1"}, {"enableError", t}}, "error"},
           {{{"code", "throw 1"}, {"enableError", t}, {"errorIsFalse", t}}, ""},
           {{{"code", "throw 1"}, {"enableError", t}, {"errorIsFalse", t}, {"enableFalse", t}}, "false"},
           {{{"code", "throw 1"}, {"enableFalse", t}}, ""},
           {{{"code", "throw 1"}, {"enableFalse", "yes"}, {"errorIsFalse", t}}, ""},  // not a boolean: off
       }) {
    EXPECT_EQ(Ports(RunNode(c.config)), c.ports) << c.config.dump();
  }
}

TEST(ConditionNode, ErrorTexts) {
  auto emitted = RunNode({{"code", "\n  missing()"}, {"enableError", true}});
  ASSERT_EQ(Ports(emitted), "error");
  EXPECT_EQ(emitted[0].Data().at("error"), Json("[codeError] ReferenceError: missing is not defined at line 2:3"));
  emitted = RunNode({{"code", "for (;;) {}"}, {"enableError", true}});
  EXPECT_EQ(emitted.at(0).Data().at("error"), Json("[codeError] execution time limit exceeded"));
}

TEST(ConditionNode, ForwardsTheInputAsTheScriptLeftIt) {
  // The test keeps its own reference to the store so that it can read it after the harness is
  // gone.
  auto data = std::make_shared<store::Store>(store::NewStore("data"));
  auto emitted = RunNode({{"code", "$in.checked = true; $out.ignored = 1; $data.seen = 1; true"}},
                     R"({"name": "Ann"})", data);
  ASSERT_EQ(Ports(emitted), "true");
  EXPECT_EQ(emitted[0].Data(), Json::parse(R"({"name": "Ann", "checked": true})"));
  EXPECT_EQ(data->Get("seen"), Json(1.0));
  // Values without a JSON form cannot be placed into the input.
  emitted = RunNode({{"code", "$in.f = () => 1; true"}, {"enableError", true}});
  ASSERT_EQ(Ports(emitted), "error");
  // Only the prefix is compared; the wording after it is left open.
  EXPECT_THAT(emitted[0].Data().at("error").get<std::string>(), StartsWith("[codeError] "));
}

}  // namespace
}  // namespace quelta::nodes::x_javascript_condition
