// Branch and merge inside a graph run: one envelope split into two paths and
// joined again by the engine's cached merge instance.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/test_flows.h"

namespace quelta::nodes::hl_merge {
namespace {

using engine2::testing::Conn;
using engine2::testing::GraphFlow;
using engine2::testing::kFlowA;

flow::TNode node(std::string id, std::string type, Json config = Json::object()) {
  flow::TNode n = engine2::testing::Node(std::move(id), Json::array(), std::move(type));
  n.Config = std::move(config);
  return n;
}

std::unique_ptr<engine2::E2> run(const flow::TFlow& f, const Json& input) {
  auto e = engine2::Create("webhook", "live");
  auto set = e->SetFlow(f, registry::Global());
  EXPECT_TRUE(set) << set.error().message;
  EXPECT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, input)));
  auto ran = e->Run();
  EXPECT_TRUE(ran) << ran.error().message;
  return e;
}

TEST(BranchMergeFlowTest, SplitPathsJoinIntoOneOutput) {
  // split -> (out) pass -> merge.in ; split -> (out2) wait -> merge.in2
  auto f = GraphFlow(kFlowA,
                     {node("split", "branch"), node("p", "passthrough"), node("w", "wait", Json{{"duration", "50ms"}}),
                      node("m", "merge", Json{{"key_in1", "left"}, {"key_in2", "right"}})},
                     {Conn("split", "out", "p"), Conn("split", "out2", "w"), Conn("p", "out", "m", "in"),
                      Conn("w", "out", "m", "in2")});
  auto e = run(f, Json{{"order", 7}});
  // The first delivery to the merge completes nothing; the second emits once.
  ASSERT_EQ(e->GetOutputCount(), 1);
  const data::Envelope out = e->GetFlowOutput();
  EXPECT_EQ(out.GetData(), (Json{{"left", {{"order", 7}}}, {"right", {{"order", 7}}}}));
  EXPECT_EQ(out.Meta.SrcNodeId, "m");
}

TEST(BranchMergeFlowTest, MergeWithOnePathFedEmitsNothing) {
  // Only "in" is connected: the merge waits for ever, and the split's "out2"
  // (unconnected) is the run's only output.
  auto f = GraphFlow(kFlowA, {node("split", "branch"), node("m", "merge")},
                     {Conn("split", "out", "m", "in")});
  auto e = run(f, Json("x"));
  ASSERT_EQ(e->GetOutputCount(), 1);
  EXPECT_EQ(e->GetFlowOutput().GetData(), Json("x"));
  EXPECT_EQ(e->GetFlowOutput().Meta.SrcNodeId, "split");
}

TEST(BranchMergeFlowTest, ValidatorRefusesEmptyMergeKey) {
  auto f = GraphFlow(kFlowA, {node("split", "branch"), node("m", "merge", Json{{"key_in2", ""}})},
                     {Conn("split", "out", "m", "in"), Conn("split", "out2", "m", "in2")});
  auto e = engine2::Create("webhook", "live");
  auto set = e->SetFlow(f, registry::Global());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("input 2 key requires a value"), std::string::npos) << set.error().message;
}

}  // namespace
}  // namespace quelta::nodes::hl_merge
