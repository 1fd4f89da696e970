// json_set, json_remove and json_get through the engine: a node changes (or
// takes a part out of) its input value in place only when nothing else holds
// it, so every other node, the trace, the flow input, the outputs and the data
// store keep the values they were given.

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_json {
namespace {

using namespace engine2::testing;
using testing::J;

flow::TNode Set(std::string id, std::string path, std::string value) {
  flow::TNode n = Node(std::move(id), Json::array(), "json_set");
  n.Config = Json{{"path", std::move(path)}, {"value", std::move(value)}};
  return n;
}

std::unique_ptr<engine2::E2> RunWith(engine2::MemoryHost& host, const flow::TFlow& f) {
  auto e = engine2::Create("webhook", "live");
  e->SetFacilities(host.Facilities());
  auto set = e->SetFlow(f, registry::Global());
  EXPECT_TRUE(set) << set.error().message;
  EXPECT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, J(R"({"in":1})"))));
  auto ran = e->Run();
  EXPECT_TRUE(ran) << ran.error().message;
  return e;
}

// One flow run twice: untraced, and traced as the root flow.
struct TracedAndNot {
  explicit TracedAndNot(const flow::TFlow& f) {
    traced.Trace = true;
    traced.TraceRootFlowId = kFlowA;
    plain = RunWith(untraced, f);
    e = RunWith(traced, f);
  }
  engine2::MemoryHost untraced, traced;
  std::unique_ptr<engine2::E2> plain, e;
};

// Every node's data, as it left the node.
std::vector<Json> OutputData(const engine2::E2& e) {
  std::vector<Json> out;
  for (const auto& env : e.GetData().Outputs) out.push_back(env.GetData());
  return out;
}

// The size an envelope claims is the length of its data's text.
void ExpectSizeOfData(const data::Envelope& env) {
  EXPECT_EQ(env.ByteSize, static_cast<int64_t>(utils::WriteJson(env.GetData())->size())) << env.GetData().dump();
}

TEST(JsonSetFlowTest, ChainKeepsWhatTheTraceAndTheFlowInputHold) {
  TestNodeTypes types;
  auto f = GraphFlow(kFlowA, {Set("s1", "a", "1"), Set("s2", "b", "2"), Set("s3", "a", R"({"x":[3]})")},
                     {Conn("s1", "out", "s2"), Conn("s2", "out", "s3")});
  TracedAndNot runs(f);
  auto& [untraced, traced, plain, e] = runs;

  for (const auto* run : {plain.get(), e.get()}) {
    EXPECT_EQ(OutputData(*run), std::vector<Json>{J(R"({"in":1,"a":{"x":[3]},"b":2})")});
    EXPECT_EQ(run->GetData().Input->GetData(), J(R"({"in":1})"));
    ExpectSizeOfData(run->GetData().Outputs.back());
  }
  // Each traced envelope still holds what its node was given.
  std::vector<Json> seen;
  for (const auto& env : traced.TraceRecords) {
    seen.push_back(env.GetData());
    ExpectSizeOfData(env);
  }
  EXPECT_EQ(seen, (std::vector<Json>{J(R"({"in":1})"), J(R"({"in":1,"a":1})"), J(R"({"in":1,"a":1,"b":2})"),
                                     J(R"({"in":1,"a":{"x":[3]},"b":2})")}));
  // Changing in place or on a copy counts the same bytes.
  EXPECT_EQ(plain->GetStats().BytesNodeInputs, e->GetStats().BytesNodeInputs);
  EXPECT_EQ(plain->GetStats().BytesNodeOutputs, e->GetStats().BytesNodeOutputs);
}

TEST(JsonSetFlowTest, ValueSentOnTwoPortsReachesBothNodesUnchanged) {
  TestNodeTypes types;
  // "fan" forwards the one value it was given on both ports; one branch
  // removes a member, the other sets one.
  flow::TNode remove = Node("r", Json::array(), "json_remove");
  remove.Config = Json{{"paths", {"z"}}};
  auto f = GraphFlow(kFlowA,
                     {Set("s0", "z", "0"), Node("fan", Json::array({Json{{"emit", "out"}}, Json{{"emit", "error"}}})),
                      remove, Set("y", "y", "2")},
                     {Conn("s0", "out", "fan"), Conn("fan", "out", "r"), Conn("fan", "error", "y")});
  engine2::MemoryHost host;
  auto e = RunWith(host, f);
  EXPECT_EQ(OutputData(*e), (std::vector<Json>{J(R"({"in":1})"), J(R"({"in":1,"z":0,"y":2})")}));
}

TEST(JsonSetFlowTest, ValueKeptInTheDataStoreStaysAsItWas) {
  TestNodeTypes types;
  auto f = GraphFlow(kFlowA,
                     {Set("s1", "a", "1"),
                      Node("keep", Json::array({Json{{"set", "kept"}, {"input", true}}, Json{{"emit", "out"}}})),
                      Set("s2", "a", "2"), Node("show", Json::array({Json{{"emit", "out"}, {"store", "kept"}}}))},
                     {Conn("s1", "out", "keep"), Conn("keep", "out", "s2"), Conn("s2", "out", "show")});
  engine2::MemoryHost host;
  auto e = RunWith(host, f);
  EXPECT_EQ(OutputData(*e), std::vector<Json>{J(R"({"kept":{"in":1,"a":1}})")});
}

TEST(JsonGetFlowTest, ValueTakenOutLeavesWhatOthersHoldWhole) {
  TestNodeTypes types;
  flow::TNode get = Node("g", Json::array(), "json_get");
  get.Config = Json{{"path", "a.x"}};
  const Json whole = J(R"({"in":1,"a":{"x":[3,{"y":"t"}]}})");
  const Json part = J(R"([3,{"y":"t"}])");

  // Alone, untraced, json_get may take the value out of its input; traced, the
  // trace keeps that input whole.
  auto chain = GraphFlow(kFlowA, {Set("s1", "a", R"({"x":[3,{"y":"t"}]})"), get}, {Conn("s1", "out", "g")});
  TracedAndNot runs(chain);
  auto& [untraced, traced, plain, e] = runs;
  for (const auto* run : {plain.get(), e.get()}) {
    EXPECT_EQ(OutputData(*run), std::vector<Json>{part});
    ExpectSizeOfData(run->GetData().Outputs.back());
  }
  std::vector<Json> seen;
  for (const auto& env : traced.TraceRecords) seen.push_back(env.GetData());
  EXPECT_EQ(seen, (std::vector<Json>{J(R"({"in":1})"), whole, part}));
  EXPECT_EQ(plain->GetStats().BytesNodeOutputs, e->GetStats().BytesNodeOutputs);

  // One value on two ports: json_get on one branch, the other branch's output
  // still holds all of it.
  auto fan = GraphFlow(kFlowA,
                       {Set("s1", "a", R"({"x":[3,{"y":"t"}]})"),
                        Node("fan", Json::array({Json{{"emit", "out"}}, Json{{"emit", "error"}}})), get},
                       {Conn("s1", "out", "fan"), Conn("fan", "out", "g")});
  engine2::MemoryHost host;
  auto forked = RunWith(host, fan);
  auto outputs = OutputData(*forked);
  std::sort(outputs.begin(), outputs.end());
  std::vector<Json> want{whole, part};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(outputs, want);
}

TEST(JsonSetFlowTest, ParallelLevelNodesEachChangeTheirOwnValue) {
  // Four nodes take the flow input at once, a fifth the output of the first;
  // repeated so that threads sharing one value get the chance to collide.
  flow::TaskStackLevel parallel = Level("L1", 1);
  parallel.Parallel = true;
  std::vector<flow::TNode> nodes;
  for (auto [id, path] : {std::pair{"p1", "p1"}, {"p2", "p2"}, {"p3", "in"}, {"p4", "p4.q"}}) {
    nodes.push_back(Typed(id, "json_set", Json{{"path", path}, {"value", std::string(1, id[1])}}, "L1"));
    nodes.back().StackLevelPos = id[1] - '0';
  }
  nodes.push_back(Typed("after", "json_set", Json{{"path", "p1"}, {"value", "5"}}, "L2", "p1"));
  auto f = TaskFlow(kFlowA, {parallel, Level("L2", 2)}, nodes);
  for (int i = 0; i < 20; ++i) {
    engine2::MemoryHost host;
    auto e = RunWith(host, f);
    std::map<std::string, Json> by;
    for (const auto& out : e->GetData().Outputs) by[out.Meta.SrcNodeId] = out.GetData();
    ASSERT_EQ(by.size(), 5u);
    EXPECT_EQ(by["p1"], J(R"({"in":1,"p1":1})"));
    EXPECT_EQ(by["p2"], J(R"({"in":1,"p2":2})"));
    EXPECT_EQ(by["p3"], J(R"({"in":3})"));
    EXPECT_EQ(by["p4"], J(R"({"in":1,"p4":{"q":4}})"));
    EXPECT_EQ(by["after"], J(R"({"in":1,"p1":5})"));
    EXPECT_EQ(e->GetData().Input->GetData(), J(R"({"in":1})"));
  }
}

}  // namespace
}  // namespace quelta::nodes::x_json
