/*
 * Tests the subflow node against a stand-alone RunSubFlow lambda, so no engine or child flow is
 * involved. Harness fixes the answer in advance and copies the arguments of the call into a shared
 * Call. The tests then check what the node passed down and what it emitted. Errors returned by Run
 * are kept apart from failed child runs, which appear on "error".
 */
#include "pkg/nodes/x_subflow/node.h"

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_subflow {
namespace {

using testing::J;
using testing::NodeHarness;

// The arguments of the latest RunSubFlow call. The lambda assigns them by position, and the three
// flags are all booleans, so their order here must match that list.
struct Call {
  std::string FlowId;
  Json Input;
  bool Inject = false, Read = false, Deep = false;
};

// A harness whose RunSubFlow records the call and answers `output` with `err`.
NodeHarness Harness(Json config, Json input, Json output, std::optional<Error> err, std::shared_ptr<Call> call) {
  NodeHarness h(std::move(config), std::move(input));
  // Captured by value, so the answer and the shared record stay valid after Harness returns and
  // its parameters are gone.
  h.Engine().RunSubFlow = [=](const std::string& id, const data::Envelope& in, bool inject, bool read, bool deep) {
    *call = {id, in.GetData(), inject, read, deep};
    return nodespec::TSubFlowResult{data::FromJsonInterfaceMustParse(data::kOriginNode, output), err};
  };
  return h;
}

// The flags are given different values so that the test would notice if read_data changed places
// with either of the others.
TEST(SubflowTest, RunsTheTargetWithTheInputAndFlags) {
  auto call = std::make_shared<Call>();
  NodeHarness h = Harness(Json{{"flowId", "f1"}, {"inject_data", true}, {"read_data", "yes"}, {"deep_trace", true}},
                          J(R"({"a":1})"), J(R"({"r":2})"), std::nullopt, call);
  Node node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.Only("out"), J(R"({"r":2})"));
  EXPECT_EQ(call->FlowId, "f1");
  EXPECT_EQ(call->Input, J(R"({"a":1})"));
  EXPECT_TRUE(call->Inject);
  EXPECT_FALSE(call->Read);  // only a boolean counts
  EXPECT_TRUE(call->Deep);
}

// The array from input_json must reach the child in place of the object, with nothing merged. The
// answer 3 also shows that output need not be an object.
TEST(SubflowTest, InputJsonReplacesTheNodeInput) {
  auto call = std::make_shared<Call>();
  NodeHarness h = Harness(Json{{"flowId", "f1"}, {"input_json", "[1, 2]"}}, J(R"({"a":1})"), J("3"), std::nullopt, call);
  Node node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(call->Input, J("[1,2]"));
  EXPECT_EQ(h.Only("out"), J("3"));
}

TEST(SubflowTest, FailedChildRunIsASoftFailure) {
  // "output" holds the data returned with the error only for object input.
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"a":1})", R"({"error":"flow not found: x","output":{}})"},
      {"[1]", R"({"error":"flow not found: x","output":null})"},
      {"\"t\"", R"({"error":"flow not found: x","output":null})"},
      {"null", R"({"error":"flow not found: x","output":null})"},
  };
  for (const Case& c : cases) {
    auto call = std::make_shared<Call>();
    // The child answers with an empty object in each case, so a null under "output" comes from the
    // node and not from the child.
    NodeHarness h = Harness(Json{{"flowId", "x"}}, J(c.input), Json::object(), Error{"flow not found: x"}, call);
    Node node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("error"), J(c.want)) << c.input;
  }
}

TEST(SubflowTest, NodeFailures) {
  auto call = std::make_shared<Call>();
  // One node serves several runs here. That works because RunWithContext overwrites both Ctx and
  // FlowId at its start.
  Node node;
  NodeHarness badJson = Harness(Json{{"flowId", "f"}, {"input_json", "{"}}, Json::object(), Json(), std::nullopt, call);
  auto r = badJson.Run(node);
  ASSERT_FALSE(r);
  // Just the start is compared, since the parser's own message follows it.
  EXPECT_EQ(r.error().message.rfind("unable to parse input_json: ", 0), 0u) << r.error().message;
  NodeHarness noTarget = Harness(Json::object(), Json::object(), Json(), std::nullopt, call);
  EXPECT_EQ(noTarget.Run(node).error().message, "no target flow specified");
  // No RunSubFlow is installed. The input and target are good, so the run gets as far as the
  // facility test.
  NodeHarness bare(Json{{"flowId", "f"}});
  EXPECT_EQ(bare.Run(node).error().message, "no subflow facility");

  // Calls CheckConfig without a run and maps success to "ok".
  auto check = [&](Json config) {
    auto r = node.CheckConfig(nodespec::TNodeConfig(std::move(config)));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(check(Json::object()), "no target flow specified");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"input_json", "{"}}), "Input JSON contains invalid JSON");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"input_json", "\"x\""}}), "ok");
}

TEST(SubflowTest, Spec) {
  nodespec::NodeSpec s = Node().Spec();
  EXPECT_EQ(s.Identifier, "subflow--0");
  // The attachments are "in", "out" and "error", all from the shared spec. The fields tested below
  // come from there too.
  EXPECT_EQ(s.Attachments.size(), 3u);
  EXPECT_EQ(s.Fields.at("flowId").UiType, "subflow");
  EXPECT_EQ(s.Fields.at("input_json").Order, 80);
  EXPECT_EQ(s.Fields.at("deep_trace").Description.back(), 'n');  // no final full stop here
}

}  // namespace
}  // namespace quelta::nodes::x_subflow
