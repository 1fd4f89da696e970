/*
 * Exercises the subflow loop node against a fake child flow, so that the emitted port, the emitted
 * data and the number of child runs can be compared with fixed expectations. Harness installs the
 * fake as the engine's RunSubFlow, and RunLoop runs one node on it and condenses the result into
 * an Outcome. The record of child inputs is shared between the fake and the test, which is how a
 * test learns how often the child ran. The other tests cover the item bound, the configuration
 * messages, the failures of a run and the spec.
 */
#include "pkg/nodes/x_subflow_loop/node.h"

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_subflow_loop {
namespace {

using testing::J;
using testing::NodeHarness;

// A fake child flow: doubles a number, fails for a text "bad" (returning
// {"partial": true} with the error); records every input it saw.
struct Child {
  // In call order. Its size is the number of child runs, failed ones included.
  std::vector<Json> Inputs;
};

NodeHarness Harness(Json config, Json input, std::shared_ptr<Child> child) {
  NodeHarness h(std::move(config), std::move(input));
  // The lambda holds its own shared reference to the record, so the record lives as long as the
  // engine callback does.
  h.Engine().RunSubFlow = [child](const std::string&, const data::Envelope& in, bool inject, bool read, bool) {
    EXPECT_FALSE(inject || read);  // the loop never touches the data store
    // Recorded before the check for "bad", so that a failing run is counted too.
    child->Inputs.push_back(in.GetData());
    const Json& v = in.GetData();
    if (v == Json("bad")) {
      // Data and an error come back together, which lets the tests see that partial output is
      // passed on in the error object.
      return nodespec::TSubFlowResult{data::FromJsonInterfaceMustParse(data::kOriginNode, J(R"({"partial":true})")),
                                      Error{"subflow error"}};
    }
    // A number comes back as a double, 1 as 2.0. Other values are wrapped under "got", which shows
    // exactly what the child was given.
    Json out = v.is_number() ? Json(v.get<double>() * 2) : Json{{"got", v}};
    return nodespec::TSubFlowResult{data::FromJsonInterfaceMustParse(data::kOriginNode, out), std::nullopt};
  };
  return h;
}

struct Outcome {
  std::string Port;
  Json Data;
  size_t Runs;
};

// Runs the node once with a target already set, so the cases can leave flowId out. It expects
// success and exactly one emission; a failed child run also counts as success here, because it is
// reported on the "error" port.
Outcome RunLoop(Json config, const char* input) {
  config["flowId"] = "child";
  auto child = std::make_shared<Child>();
  NodeHarness h = Harness(std::move(config), J(input), child);
  Node node;
  auto r = h.Run(node);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(h.Outputs->size(), 1u);
  // EXPECT does not stop the function, and front() of an empty list would be undefined. The ASSERT
  // macros cannot be used in a function that returns a value.
  if (h.Outputs->size() != 1) return {"", Json(), child->Inputs.size()};
  return {h.Outputs->front().Port, h.Outputs->front().Data(), child->Inputs.size()};
}

// The limit 2.9 is truncated to 2, so five elements give two runs and [2,4]. With ignore_errors a
// failed element leaves no gap: "bad",1,"bad" runs three times and emits [2]. Without it the loop
// stops at the failure: in [1,2,"bad",4] the zero-based index 2 is reported after three runs, and
// 4 is not reached. With auto_convert a lone value becomes a one-element list, while a list stays
// as it is.
TEST(SubflowLoopTest, Arrays) {
  struct Case {
    Json config;
    const char* input;
    const char* port;
    const char* want;
    size_t runs;
  } cases[] = {
      {Json::object(), "[1,2,3]", "out", "[2,4,6]", 3},
      {Json::object(), "[]", "out", "[]", 0},
      {Json{{"limit", 2}}, "[1,2,3,4,5]", "out", "[2,4]", 2},
      {Json{{"limit", 2.9}}, "[1,2,3,4,5]", "out", "[2,4]", 2},
      {Json{{"ignore_errors", true}}, R"(["bad",1,"bad"])", "out", "[2]", 3},
      {Json{{"ignore_errors", true}}, R"(["bad","bad"])", "out", "[]", 2},
      {Json::object(), R"([1,2,"bad",4])", "error",
       R"({"error":"error processing input item #2: subflow error","input":"bad","outputSub":{"partial":true}})", 3},
      {Json{{"auto_convert", true}}, "true", "out", R"([{"got":true}])", 1},
      {Json{{"auto_convert", true}}, "[3]", "out", "[6]", 1},
      {Json{{"input_json", "[10]"}}, R"({"ignored":1})", "out", "[20]", 1},
  };
  for (const Case& c : cases) {
    Outcome o = RunLoop(c.config, c.input);
    EXPECT_EQ(o.Port, c.port) << c.config.dump() << " " << c.input;
    EXPECT_EQ(o.Data, J(c.want)) << c.config.dump() << " " << c.input;
    EXPECT_EQ(o.Runs, c.runs) << c.config.dump() << " " << c.input;
  }
}

TEST(SubflowLoopTest, OtherInputRunsOnce) {
  Outcome ok = RunLoop(Json::object(), R"({"a":1})");
  EXPECT_EQ(ok.Port, "out");
  EXPECT_EQ(ok.Data, J(R"({"got":{"a":1}})"));  // not wrapped in an array
  // A failed single run reports "error" and "output", even with ignore_errors.
  Outcome failed = RunLoop(Json{{"ignore_errors", true}, {"limit", 0}}, "\"bad\"");
  EXPECT_EQ(failed.Port, "error");
  // The partial output can only come from the child, so the limit of 0 did not prevent the single
  // run.
  EXPECT_EQ(failed.Data, J(R"({"error":"subflow error","output":{"partial":true}})"));
}

TEST(SubflowLoopTest, HugeArraysAndLimitsAreBounded) {
  Json huge = Json::array();
  // The 50 surplus elements make the bound visible: 10050 go in and 10000 are run.
  for (int i = 0; i < kMaxItems + 50; ++i) huge.push_back(1);
  auto child = std::make_shared<Child>();
  // A limit raised past the bound after the check (by an expression) is clamped.
  NodeHarness h = Harness(Json{{"flowId", "c"}, {"limit", 1e12}}, huge, child);
  Node node;
  ASSERT_TRUE(h.Run(node));
  // Counting the child's inputs shows that the surplus elements are not run at all, rather than
  // run and then cut from the output.
  EXPECT_EQ(child->Inputs.size(), static_cast<size_t>(kMaxItems));
  EXPECT_EQ(h.Only("out").size(), static_cast<size_t>(kMaxItems));
}

TEST(SubflowLoopTest, CheckConfigAndNodeFailures) {
  Node node;
  // Maps acceptance to "ok", so accepted and refused configurations are compared in the same way.
  auto check = [&](Json config) {
    auto r = node.CheckConfig(nodespec::TNodeConfig(std::move(config)));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(check(Json::object()), "no target flow specified");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"input_json", "{"}}), "Input JSON contains invalid JSON");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"limit", 0}}), "limit items should be between 1 and 10000");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"limit", 10001}}), "limit items should be between 1 and 10000");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"limit", 2.9}}), "ok");
  EXPECT_EQ(check(Json{{"flowId", "f"}, {"limit", 10000}}), "ok");
  EXPECT_EQ(check(Json{{"flowId", "f"}}), "ok");

  auto child = std::make_shared<Child>();
  NodeHarness badJson = Harness(Json{{"flowId", "f"}, {"input_json", "{"}}, Json::array(), child);
  // Finding the text at position 0 is a prefix test; the parser's own wording after it is left
  // open.
  EXPECT_EQ(badJson.Run(node).error().message.rfind("unable to parse input_json: ", 0), 0u);
  // Harness adds no flowId, unlike RunLoop, so the target really is absent.
  NodeHarness noTarget = Harness(Json::object(), Json::array(), child);
  EXPECT_EQ(noTarget.Run(node).error().message, "no target flow specified");
  // Built without Harness, so the fake RunSubFlow is not installed.
  NodeHarness bare(Json{{"flowId", "f"}}, Json::array());
  EXPECT_EQ(bare.Run(node).error().message, "no subflow facility");
}

TEST(SubflowLoopTest, Spec) {
  nodespec::NodeSpec s = Node().Spec();
  EXPECT_EQ(s.Identifier, "subflow_loop--0");
  EXPECT_EQ(s.Name, "Subflow Loop");
  // The null default means no preset limit; EffectiveLimit then supplies 10000.
  EXPECT_TRUE(s.Fields.at("limit").DefaultValue.is_null());
  EXPECT_EQ(s.Fields.at("limit").Order, 5);
  EXPECT_EQ(s.Fields.at("auto_convert").Order, 5);
  EXPECT_EQ(s.Fields.at("deep_trace").Description.back(), '.');
}

}  // namespace
}  // namespace quelta::nodes::x_subflow_loop
