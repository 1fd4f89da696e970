// Subflows: refusals in their order, inject and read-back, the child's error
// output, deep trace and the nesting bound, each with the host's plain
// definitions and with its prepared ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"

namespace quelta::engine2 {
namespace {

using namespace testing;

Json callSub(const std::string& id, bool inject = false, bool read = false, bool deep = false) {
  return Json::array({Json{{"subflow", id}, {"inject", inject}, {"read", read}, {"deep", deep}}});
}

flow::TFlow oneNodeFlow(const std::string& id, Json actions) {
  auto f = TaskFlow(id, {Level("L1", 1)}, {TaskNode("n-" + id.substr(0, 4), "L1", 1, std::move(actions))});
  f.Name = "flow " + id.substr(0, 4);
  return f;
}

// The parameter: whether the host offers its prepared definitions.
class SubflowTest : public ::testing::TestWithParam<bool> {
 protected:
  TestNodeTypes types;
  MemoryHost host;

  void SetUp() override { host.OfferPreparedWith = GetParam() ? &registry::Global() : nullptr; }

  std::unique_ptr<E2> run(const flow::TFlow& f) {
    auto e = Create("editor", "test");
    e->SetFacilities(host.Facilities());
    auto set = e->SetFlow(f, registry::Global());
    EXPECT_TRUE(set.has_value()) << set.error().message;
    (void)e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"in", 1}}));
    auto ran = e->Run();
    EXPECT_TRUE(ran.has_value()) << ran.error().message;
    return e;
  }

  // The error text the calling node emitted (soft failure), or "".
  static std::string subError(const E2& e) {
    for (const auto& out : e.GetData().Outputs) {
      if (out.Meta.SrcNodeKey == "error") return out.GetData().value("error", "");
    }
    return "";
  }
};

TEST_P(SubflowTest, RefusalsAndFailures) {
  std::string upper = kFlowA;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  flow::TFlow web;
  web.Id = kFlowC;
  web.Name = "web";
  web.Mode = "web";
  web.Steps = std::vector<flow::Step>{flow::Step{.Id = "s1"}};
  // Invalid as well: the mode is refused before the definition is validated.
  web.Nodes = std::vector<flow::TNode>{Node("w")};
  web.Nodes->at(0).Config["invalid"] = true;
  ASSERT_FALSE(PrepareFlow(web, registry::Global()));
  host.AddFlow(web);
  host.AddFlow(oneNodeFlow(kFlowB, Json::array({Json{{"fail", "child broke"}}})));
  const std::string invalidId = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  auto invalid = oneNodeFlow(invalidId, Json::array());
  invalid.Nodes->at(0).Config["invalid"] = true;
  host.AddFlow(invalid);
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {kFlowA, "subflow attempted to execute parent flow"},
      {upper, "subflow attempted to execute parent flow"},
      {"{" + std::string(kFlowA) + "}", "subflow attempted to execute parent flow"},
      {"00000000-0000-4000-8000-000000000000", "flow not found: 00000000-0000-4000-8000-000000000000"},
      {kFlowC, std::string("subflow must be task or graph flow: ") + kFlowC},
      {invalidId, "subflow definition rejected: flow validation failed: [Node configuration problem on node "
                  "'n-n-5d4c' ('Test test_action'): invalid is set]"},
      {kFlowB, "subflow failed: task level run error:     failed: node(?|test_action|'n-n-1a2b'): !     failed: "
       "node(?|test_action|'n-n-1a2b'): ! child broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto e = run(oneNodeFlow(kFlowA, callSub(c.target)));
    EXPECT_EQ(subError(*e), c.error);
  }
  // Each road asks its own facility only.
  EXPECT_EQ(GetParam() ? host.FlowDefCalls : host.PreparedFlowDefCalls, 0);

  auto e = Create("editor", "test");
  ASSERT_TRUE(e->SetFlow(oneNodeFlow(kFlowA, Json::array()), registry::Global()));
  auto r = e->RunSubFlow(kFlowB, *e->GetData().Input, false, false, false);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message, "unable to run subflow; facility not available to engine");
  EXPECT_EQ(r.Output.Origin, "node");
  EXPECT_EQ(r.Output.GetData(), Json::object());
}

TEST_P(SubflowTest, PreparedDefinitionsServeEveryCall) {
  // A calls B three times per run, B calls C: six calls of B and of C in two runs.
  host.AddFlow(oneNodeFlow(kFlowB, Json::array({Json{{"subflow", kFlowC}}})));
  host.AddFlow(oneNodeFlow(kFlowC, Json::array({Json{{"emit", "out"}, {"meta", "parent_flow_id"}}})));
  Json calls = Json::array();
  for (int i = 0; i < 3; ++i) calls.push_back(callSub(kFlowB)[0]);
  for (int i = 0; i < 2; ++i) {
    auto e = run(oneNodeFlow(kFlowA, calls));
    EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"parent_flow_id", kFlowB}}));
  }
  if (GetParam()) {
    // Each definition was prepared on its first call only; GetFlowDef was never asked.
    EXPECT_EQ(host.PreparedFlowDefCalls, 12);
    EXPECT_EQ(host.Preparations, 2);
    EXPECT_EQ(host.FlowDefCalls, 0);
  } else {
    EXPECT_EQ(host.FlowDefCalls, 12);
    EXPECT_EQ(host.PreparedFlowDefCalls, 0);
  }
}

TEST_P(SubflowTest, RootOfTheChainIsRefusedButTheMiddleIsNot) {
  // A calls B, B calls A: refused as root. A calls B, B calls C, C calls B: runs.
  host.AddFlow(oneNodeFlow(kFlowB, callSub(kFlowA)));
  auto e = run(oneNodeFlow(kFlowA, callSub(kFlowB)));
  // B's node reports the refusal on "error", so B's output left through
  // "error" and A's call ends with "subflow error" and B's output.
  ASSERT_EQ(e->GetData().Outputs.size(), 1u);
  EXPECT_EQ(e->GetData().Outputs[0].GetData(),
            (Json{{"error", "subflow error"},
                  {"child", {{"error", "subflow attempted to execute root flow"}, {"child", Json::object()}}}}));

  host.AddFlow(oneNodeFlow(kFlowB, Json::array({Json{{"subflow", kFlowC}}, Json{{"emit", "out"}, {"meta", "parent_flow_name"}}})));
  host.AddFlow(oneNodeFlow(kFlowC, Json::array({Json{{"emit", "out"}, {"meta", "root_flow_id"}},
                                                Json{{"emit", "out"}, {"meta", "parent_flow_id"}}})));
  auto chain = run(oneNodeFlow(kFlowA, callSub(kFlowB)));
  EXPECT_EQ(chain->GetFlowOutput().GetData(), (Json{{"parent_flow_name", "flow 6f1c"}}));
}

TEST_P(SubflowTest, ChildSeesRootAndParent) {
  host.AddFlow(oneNodeFlow(kFlowB, Json::array({Json{{"emit", "out"}, {"meta", "root_flow_id"}}})));
  host.AddFlow(oneNodeFlow(kFlowC, callSub(kFlowB)));
  // A -> C -> B: B's root is A, the top of the chain.
  auto e = run(oneNodeFlow(kFlowA, callSub(kFlowC)));
  EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"root_flow_id", kFlowA}}));
}

TEST_P(SubflowTest, InjectAndReadBack) {
  // The child reports whether the parent's "before" reached it, then writes.
  host.AddFlow(oneNodeFlow(kFlowB, Json::array({Json{{"emit", "out"}, {"store", "before"}},
                                                Json{{"set", "child"}, {"value", 1}}})));
  auto flowWith = [](bool inject, bool read) {
    Json actions = Json::array({Json{{"set", "own"}, {"value", 1}}});
    actions.push_back(callSub(kFlowB, inject, read)[0]);
    return TaskFlow(kFlowA, {Level("L1", 1), Level("L2", 2)},
                    {TaskNode("seed", "L1", 1, Json::array({Json{{"set", "before"}, {"value", 1}}})),
                     TaskNode("call", "L2", 1, actions)});
  };
  // Read-back replaces the whole data store with the child's.
  auto readOnly = run(flowWith(false, true));
  EXPECT_EQ(readOnly->GetStores().StoreData.Values(), (Json::object_t{{"child", 1.0}}));
  EXPECT_EQ(readOnly->GetFlowOutput().GetData(), (Json{{"before", nullptr}}));

  // Inject alone: the child saw the parent's data; the parent keeps its own.
  auto injectOnly = run(flowWith(true, false));
  EXPECT_EQ(injectOnly->GetFlowOutput().GetData(), (Json{{"before", 1}}));
  EXPECT_EQ(injectOnly->GetStores().StoreData.Values(), (Json::object_t{{"before", 1.0}, {"own", 1.0}}));

  auto both = run(flowWith(true, true));
  EXPECT_EQ(both->GetStores().StoreData.Values(), (Json::object_t{{"before", 1.0}, {"child", 1.0}}));
}

TEST_P(SubflowTest, ChildErrorOutputStillReadsBack) {
  host.AddFlow(oneNodeFlow(kFlowB, Json::array({Json{{"set", "child"}, {"value", 1}},
                                                Json{{"emit", "error"}, {"data", {{"why", "soft"}}}}})));
  auto e = run(oneNodeFlow(kFlowA, callSub(kFlowB, false, true)));
  EXPECT_EQ(subError(*e), "subflow error");
  EXPECT_TRUE(e->GetStores().StoreData.Has("child"));
}

TEST_P(SubflowTest, DeepTraceDecidesWhetherChildRecordsAppear) {
  host.Trace = true;
  host.TraceRootFlowId = kFlowA;
  host.AddFlow(oneNodeFlow(kFlowB, PassOn()));
  run(oneNodeFlow(kFlowA, callSub(kFlowB)));
  EXPECT_EQ(host.TraceRecords.size(), 2u);  // the parent node's input and output
  EXPECT_TRUE(std::none_of(host.TraceRecords.begin(), host.TraceRecords.end(),
                           [](const data::Envelope& e) { return e.Meta.IsSubFlow; }));

  host.TraceRecords.clear();
  run(oneNodeFlow(kFlowA, callSub(kFlowB, false, false, true)));
  ASSERT_EQ(host.TraceRecords.size(), 4u);
  // In the order they arose: parent input, child input, child output, parent output.
  EXPECT_FALSE(host.TraceRecords[0].Meta.IsSubFlow);
  EXPECT_TRUE(host.TraceRecords[1].Meta.IsSubFlow);
  EXPECT_TRUE(host.TraceRecords[2].Meta.IsSubFlow);
  EXPECT_FALSE(host.TraceRecords[3].Meta.IsSubFlow);
}

TEST_P(SubflowTest, NestingIsBounded) {
  // A -> B -> C -> B -> C ... never reaches the parent or the root: the 32nd
  // child engine refuses to start another.
  host.AddFlow(oneNodeFlow(kFlowB, callSub(kFlowC)));
  host.AddFlow(oneNodeFlow(kFlowC, callSub(kFlowB)));
  auto e = run(oneNodeFlow(kFlowA, callSub(kFlowB)));
  Json level = e->GetFlowOutput().GetData();
  int depth = 0;
  while (level.contains("child") && !level["child"].empty()) {
    EXPECT_EQ(level["error"], "subflow error");
    level = level["child"];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxSubflowDepth);
  EXPECT_EQ(level["error"], "subflow nesting limit exceeded: more than 32 nested subflows");
}

INSTANTIATE_TEST_SUITE_P(Roads, SubflowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Prepared" : "Plain"; });

}  // namespace
}  // namespace quelta::engine2
