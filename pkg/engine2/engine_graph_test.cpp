// The graph runner: routing along the first connection, flow outputs from
// unconnected ports, the loop limit and failures.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/engine2/test_run.h"

namespace quelta::engine2 {
namespace {

using namespace testing;

// Adds nothing to RunTest; the separate name makes these tests a googletest suite of their own.
class GraphTest : public RunTest {};

// C is listed first, so the counts below only come out right if the run starts at A, the one node
// no connection enters.
TEST_F(GraphTest, LinearChainCountsAndAddressing) {
  auto f = GraphFlow(kFlowA, {Node("C", PassOn()), Node("A", PassOn()), Node("B", PassOn())},
                     {Conn("A", "out", "B", "in2"), Conn("B", "out", "C")});
  auto e = run(f);
  ASSERT_EQ(e->GetData().Outputs.size(), 1u);
  // GetFlowOutput returns by value; binding the result to a const reference keeps that temporary
  // alive until the test ends.
  const auto& out = e->GetFlowOutput();
  EXPECT_EQ(out.GetData(), (Json{{"in", 1}}));
  EXPECT_EQ(out.Meta.SrcNodeId, "C");
  // Route counts the flow input and one envelope from each of the three nodes, 1 + 3 = 4. Only 3
  // are queued, because C's output leaves through an unconnected port.
  EXPECT_EQ(e->GetStats().CountRouted, 4);
  EXPECT_EQ(e->GetStats().CountQueued, 3);
  EXPECT_EQ(e->GetStats().CountDataCopies, 4);
  EXPECT_EQ(e->GetStats().CountNodeInputs, 3);
  EXPECT_EQ(e->GetStats().BytesFlowOutput, out.ByteSize);
}

TEST_F(GraphTest, InputReachesHeadOnInAndKeepsGraphAddress) {
  // B is entered on "in2": its input keeps that key instead of "in".
  auto f = GraphFlow(kFlowA,
                     {Node("A", PassOn()), Node("B", Json::array({Json{{"emit", "out"}, {"meta", "node_id"}},
                                                                 Json{{"emit", "out"}, {"address", true}}}))},
                     {Conn("A", "out", "B", "in2")});
  auto e = Create("webhook", "live");
  ASSERT_TRUE(e->SetFlow(f, registry::Global()));
  auto env = data::FromJsonInterfaceMustParse(data::kOriginNode, Json::object());
  env.Meta.DstNodeId = "B";
  env.Meta.DestNodeKey = "in2";
  std::vector<data::Envelope> outputs;
  // Hands B its envelope directly instead of through Route, so the destination set by hand is the
  // one it must report. The flow id was not set above, so the node run has to supply it.
  ASSERT_TRUE(testing::E2Internals::runNode(*e, 1, env, nullptr, outputs));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[1].GetData(),
            (Json{{"dst_node_id", "B"}, {"dst_node_key", "in2"}, {"flow_id", kFlowA}, {"input_key", "in2"}}));

  auto ran = run(f);
  ASSERT_EQ(ran->GetData().Outputs.size(), 2u);
  EXPECT_EQ(ran->GetData().Outputs[0].GetData(), (Json{{"node_id", "B"}}));
}

// Two connections leave A's "out" port and Route follows one. X fails whenever it runs, so taking
// the second connection would end the run with an error.
TEST_F(GraphTest, FirstConnectionOnlyAndUnconnectedPortsBecomeOutputs) {
  auto f = GraphFlow(kFlowA,
                     {Node("A", Json::array({Json{{"emit", "out"}, {"data", {{"o", 1}}}},
                                             Json{{"emit", "error"}, {"data", {{"e", 1}}}},
                                             Json{{"emit", "undeclared"}, {"data", {{"u", 1}}}}})),
                      Node("B", PassOn()), Node("X", Json::array({Json{{"fail", "never runs"}}}))},
                     {Conn("A", "out", "B"), Conn("A", "out", "X")});
  auto e = run(f);
  // Route queues A's "out" envelope for B but turns the other two into flow outputs at once,
  // before the queue loop gets to B.
  ASSERT_EQ(e->GetData().Outputs.size(), 3u);
  // A's "error" and undeclared outputs leave first; B's output comes after them.
  EXPECT_EQ(e->GetData().Outputs[0].GetData(), (Json{{"e", 1}}));
  EXPECT_EQ(e->GetData().Outputs[1].GetData(), (Json{{"u", 1}}));
  EXPECT_EQ(e->GetData().Outputs[2].GetData(), (Json{{"o", 1}}));
  EXPECT_EQ(e->GetData().Outputs[2].Meta.SrcNodeId, "B");
  EXPECT_EQ(e->GetStats().CountNodesRan, 2);
  EXPECT_EQ(e->GetStats().CountNodeErrors, 1);
}

TEST_F(GraphTest, NodeThatEmitsNothingEndsItsChain) {
  // A has no actions, so nothing is routed after it and the queue is empty: the run ends without
  // an error and B never starts. GetFlowOutput then falls back to the empty default output.
  auto e = run(GraphFlow(kFlowA, {Node("A"), Node("B", PassOn())}, {Conn("A", "out", "B")}));
  EXPECT_TRUE(e->GetData().Outputs.empty());
  EXPECT_EQ(e->GetFlowOutput().Origin, "flow");
}

TEST_F(GraphTest, LoopProtectionStopsACycle) {
  // A head node feeding a two-node cycle: limit 3 + 20.
  auto f = GraphFlow(kFlowA, {Node("H", PassOn()), Node("A", PassOn()), Node("B", PassOn())},
                     {Conn("H", "out", "A"), Conn("A", "out", "B"), Conn("B", "out", "A", "in2")});
  Result<void> result;
  auto e = run(f, &result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exceeded graph loop protection limit: 23 (20 + connections)");
  // Routing the input makes the count 1 and each node run adds 1, so after n runs it is n + 1. The
  // check needs more than 23, which is first true at 24, after the 23rd run.
  EXPECT_EQ(e->GetStats().CountNodesRan, 23);
  EXPECT_EQ(e->GetFlowStatus(), "error");
}

TEST_F(GraphTest, LimitAppliesOnlyWhileWorkIsQueued) {
  // One node emitting 30 envelopes to the outputs passes the limit of 20 but
  // leaves nothing queued.
  Json actions = Json::array();
  for (int i = 0; i < 30; ++i) actions.push_back(Json{{"emit", "out"}, {"data", i}});
  auto e = run(GraphFlow(kFlowA, {Node("A", actions)}, {}));
  EXPECT_EQ(e->GetData().Outputs.size(), 30u);
  // The input plus 30 emits gives 31, over the limit of 0 + 20. runQueue looks for an empty queue
  // before it compares the count, so the run still succeeds; swapping those checks would break
  // this test.
  EXPECT_EQ(e->GetStats().CountRouted, 31);
}

TEST_F(GraphTest, NodeFailureEndsRunButKeepsOutputs) {
  auto f = GraphFlow(kFlowA,
                     {Node("A", Json::array({Json{{"emit", "error"}, {"data", {{"kept", 1}}}},
                                             Json{{"emit", "out"}}, Json{{"emit", "out"}}})),
                      Node("B", Json::array({Json{{"fail", "bad %s input"}}}))},
                     {Conn("A", "out", "B")});
  Result<void> result;
  auto e = run(f, &result);
  ASSERT_FALSE(result);
  // The text is wrapped twice, once by the node run and once by runQueued. The "%s" must come
  // through untouched, which holds as long as error texts are joined and not used as format
  // strings.
  EXPECT_EQ(result.error().message,
            "node execution failed: node(?|test_action|'n-B'): !     failed: node(?|test_action|'n-B'): ! bad %s input");
  EXPECT_EQ(e->GetFailedNodeId(), "B");
  EXPECT_EQ(e->GetFailedNodeError(), "bad %s input");  // the node's own text, unwrapped
  ASSERT_EQ(e->GetData().Outputs.size(), 1u);
  // B's failing envelope is popped before runQueue returns the error, so of the two queued for B
  // one remains.
  EXPECT_EQ(e->GetData().RunQueue.size(), 1u);  // A's second envelope is still queued
  EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"kept", 1}}));
}

TEST_F(GraphTest, CachedTypeKeepsOneInstancePerNode) {
  auto counter = [](std::string id) {
    return Node(std::move(id), Json::array({Json{{"emit", "out"}, {"count", true}}}), "test_cached");
  };
  auto f = GraphFlow(kFlowA, {Node("H", Json::array({Json{{"emit", "out"}}, Json{{"emit", "out"}}})), counter("K"),
                              counter("M")},
                     {Conn("H", "out", "K"), Conn("K", "out", "M")});
  auto e = run(f);
  // H's two envelopes make K run twice, then M twice. M reports 1 and 2 because its counter is its
  // own and survives between runs: a new instance per run would give 1 and 1, one shared with K 3
  // and 4.
  ASSERT_EQ(e->GetData().Outputs.size(), 2u);
  EXPECT_EQ(e->GetData().Outputs[0].GetData(), (Json{{"runs", 1}}));
  EXPECT_EQ(e->GetData().Outputs[1].GetData(), (Json{{"runs", 2}}));
  EXPECT_EQ(testing::E2Internals::cachedNodes(*e), 2u);
}

TEST_F(GraphTest, RoutingRefusesBadlyAddressedEnvelopes) {
  auto e = Create("webhook", "live");
  ASSERT_TRUE(e->SetFlow(GraphFlow(kFlowA, {Node("A")}, {}), registry::Global()));
  auto env = data::FromJsonInterfaceMustParse(data::kOriginNode, Json::object());
  // Taken once and reused for all three messages, since this short text does not change with the
  // source node id or the origin set below.
  auto shortForm = env.String();
  EXPECT_EQ(testing::E2Internals::graphRoute(*e, env).error().message,
            "data pre-routing error: a node-originated envelope does not contain a source node ID. Envelope: " +
                shortForm);
  env.Meta.SrcNodeId = "A";
  EXPECT_EQ(testing::E2Internals::graphRoute(*e, env).error().message,
            "data pre-routing error: a node-originated envelope does not contain a source node channel. Envelope: " +
                shortForm);
  // The source key is still empty, but Route checks it only for origin "node", so this envelope
  // fails on its origin instead.
  env.Origin = "elsewhere";
  EXPECT_EQ(testing::E2Internals::graphRoute(*e, env).error().message,
            "data pre-routing error: attempted to route data which is neither flow input, or node output. Envelope: " +
                shortForm);
  // Route raises the count only after its address checks, so none of the three refused envelopes
  // is counted.
  EXPECT_EQ(e->GetStats().CountRouted, 0);
}

}  // namespace
}  // namespace quelta::engine2
