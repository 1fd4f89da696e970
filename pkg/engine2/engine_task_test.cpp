// The task runner: level order, disabled levels, conditions, stop on match,
// input selection and parallel levels.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/engine2/test_run.h"
#include "pkg/jsvm/jsvm.h"

namespace quelta::engine2 {
namespace {

using namespace testing;

// Builds small task flows, runs them and judges the run by its flow outputs. Levels and nodes
// carry action lists that say what each node emits, sets or fails with, and the source node ids of
// the outputs then show who delivered and in what order. A node that emits twice gives its id
// twice, and one that emits nothing leaves no trace there. Flows that the validator would refuse
// are assembled by hand as prepared flows.
class TaskTest : public RunTest {
 protected:
  // The node ids of the flow outputs, in order.
  static std::vector<std::string> sources(const E2& e) {
    std::vector<std::string> ids;
    for (const auto& out : e.GetData().Outputs) ids.push_back(out.Meta.SrcNodeId);
    return ids;
  }

  static Json says(const std::string& what) { return Json::array({Json{{"emit", "out"}, {"data", what}}}); }
};

using Ids = std::vector<std::string>;

TEST_F(TaskTest, LevelsRunInOrderAndTheDefinitionKeepsItsOrder) {
  // Levels are listed 3, 1, 2 and a2 stands before a1, so the expected a1, a2, b, c must come from
  // sorting by level order and then by position.
  auto f = TaskFlow(kFlowA, {Level("L3", 3), Level("L1", 1), Level("L2", 2)},
                    {TaskNode("c", "L3", 1, says("c")), TaskNode("a2", "L1", 2, says("a2")),
                     TaskNode("a1", "L1", 1, says("a1")), TaskNode("b", "L2", 1, says("b"))});
  auto e = run(f);
  EXPECT_EQ(sources(*e), (Ids{"a1", "a2", "b", "c"}));
  EXPECT_EQ(testing::E2Internals::flow(*e).TaskLevels->at(0).Id, "L3");
  EXPECT_EQ(e->GetData().Outputs[1].Meta.StackOrder, 1);
  EXPECT_EQ(e->GetData().Outputs[1].Meta.StackPosition, 2);
}

TEST_F(TaskTest, DisabledConditionsAndStopOnMatch) {
  struct Case {
    const char* name;
    bool disabled;
    std::string condition;
    bool stop;
    Ids ran;
  };
  // Output a shows that the first level ran, output b that the run went on after it. Only a
  // boolean true holds, so 1 and the text 'true' skip the level without an error. A level without
  // a condition counts as matched and may stop the run, while a false condition skips the level
  // before its stop flag is looked at.
  const Case cases[] = {
      {"disabled level with a failing condition is skipped unevaluated", true, "throw new Error('x')", false, {"b"}},
      {"condition that holds", false, "$data.seen = true; true", false, {"a", "b"}},
      {"non-boolean completion does not hold", false, "1", false, {"b"}},
      {"the text true does not hold", false, "'true'", false, {"b"}},
      {"stop on match without condition", false, "", true, {"a"}},
      {"stop on match whose condition fails goes on", false, "false", true, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Level("L1", 1);
    // The runner tests this flag before it evaluates the condition; the other way round, the
    // throwing condition of the first case would end the run before b.
    first.Disabled = c.disabled;
    first.Condition = c.condition;
    first.StopOnMatch = c.stop;
    auto e = run(TaskFlow(kFlowA, {first, Level("L2", 2)}, {TaskNode("a", "L1", 1, says("a")), TaskNode("b", "L2", 1, says("b"))}));
    EXPECT_EQ(sources(*e), c.ran);
  }
}

TEST_F(TaskTest, ConditionSeesStoresAndFirstOutput) {
  auto second = Level("L2", 2);
  // All three parts must hold for b to run. Node a emits first:true and then first:false, so $last
  // has to be its first output, and $data.x is there because a's store writes reach the run before
  // the next level's condition.
  second.Condition = "$last.first === true && $in.in === 1 && $data.x === 1";
  auto third = Level("L3", 3);
  third.Condition = "$data.seen = true; true";
  auto f = TaskFlow(kFlowA, {Level("L1", 1), second, third},
                    {TaskNode("a", "L1", 1,
                              Json::array({Json{{"emit", "out"}, {"data", {{"first", true}}}},
                                           Json{{"emit", "out"}, {"data", {{"first", false}}}},
                                           Json{{"set", "x"}, {"value", 1}}})),
                     TaskNode("b", "L2", 1, says("b")), TaskNode("c", "L3", 1, says("c"))});
  auto e = run(f);
  EXPECT_EQ(sources(*e), (Ids{"a", "a", "b", "c"}));
  EXPECT_EQ(e->GetStores().StoreData.GetDefault("seen", nullptr), Json(true));
}

TEST_F(TaskTest, ThrowingConditionEndsTheRun) {
  auto first = Level("L1", 1);
  first.Condition = "throw new Error('nope')";
  Result<void> result;
  auto e = run(TaskFlow(kFlowA, {first}, {TaskNode("a", "L1", 1, says("a"))}), &result);
  ASSERT_FALSE(result);
  // A condition error returns straight from Run, without the "task level run error: " prefix of a
  // failing node.
  EXPECT_EQ(result.error().message.rfind("    condition error: ", 0), 0u) << result.error().message;
  EXPECT_NE(result.error().message.find("nope"), std::string::npos);
  EXPECT_TRUE(e->GetData().Outputs.empty());
}

TEST_F(TaskTest, InputSelection) {
  auto b = TaskNode("b", "L2", 1, PassOn());
  b.InputNodeId = "a";  // a emitted on "error" first: that is b's input
  auto c = TaskNode("c", "L2", 2, PassOn());
  c.InputFlow = true;
  auto d = TaskNode("d", "L2", 3, PassOn());
  d.InputNodeId = "never";  // names a node that emitted nothing
  auto f = TaskFlow(kFlowA, {Level("L1", 1), Level("L2", 2)},
                    {TaskNode("a", "L1", 1,
                              Json::array({Json{{"emit", "error"}, {"data", "first"}},
                                           Json{{"emit", "out"}, {"data", "second"}}})),
                     b, c, d, TaskNode("never", "L0", 1, says("x"))});
  // The validator wants a level for every node, so "never" gets one, disabled so that it emits
  // nothing.
  f.TaskLevels->push_back(Level("L0", 9));
  f.TaskLevels->back().Disabled = true;
  auto e = run(f);
  // a's two outputs come first, so b, c and d are at 2, 3 and 4: a's first output whatever its
  // key, the flow input, and the empty default.
  ASSERT_EQ(e->GetData().Outputs.size(), 5u);
  EXPECT_EQ(e->GetData().Outputs[2].GetData(), Json("first"));
  EXPECT_EQ(e->GetData().Outputs[3].GetData(), (Json{{"in", 1}}));
  EXPECT_EQ(e->GetData().Outputs[4].GetData(), Json::object());
  EXPECT_EQ(e->GetStats().CountNodeInputs, 2);  // a's and d's default inputs
}

TEST_F(TaskTest, NodeOfNoLevelNeverRuns) {
  auto f = TaskFlow(kFlowA, {Level("L1", 1)}, {TaskNode("a", "L1", 1, says("a"))});
  // The validator refuses such a node, so a prepared flow is built by hand.
  auto prepared = PrepareFlow(f, registry::Global());
  ASSERT_TRUE(prepared);
  auto def = (*prepared)->Def;
  def.Nodes->push_back(TaskNode("lost", "L9", 1, says("lost")));
  auto p = std::make_shared<PreparedFlow>();
  p->Types = &registry::Global();
  p->Def = def;
  // LevelNodes and SortedLevels point into p->Def, so the definition must be in its final place
  // before either is filled.
  for (const auto& n : *p->Def.Nodes) p->LevelNodes[n.StackLevelId].push_back(&n);
  // The runner looks nodes up by the ids of the sorted levels, so the entry for "L9" is never
  // asked for.
  p->SortedLevels.push_back(&p->Def.TaskLevels->at(0));
  p->PerNode.resize(p->Def.Nodes->size());  // no factories: instances come from the registry by type
  auto e = Create("webhook", "live");
  e->SetFlow(std::shared_ptr<const PreparedFlow>(p));
  ASSERT_TRUE(e->Run());
  EXPECT_EQ(sources(*e), (Ids{"a"}));
}

TEST_F(TaskTest, ParallelLevelRunsAllNodesAndReportsFailure) {
  auto level = Level("P", 1);
  level.Parallel = true;
  // The sleeps set the order of arrival: bad fails after about 10 ms, late delivers after 50 and
  // throws fails after 300.
  auto late = TaskNode("late", "P", 3, Json::array({Json{{"sleep_ms", 50}}, Json{{"emit", "out"}, {"data", "late"}}}));
  auto reader = TaskNode("reader", "P", 4, PassOn());
  reader.InputNodeId = "late";  // not finished when reader selects its input
  auto f = TaskFlow(kFlowA, {level, Level("L2", 2)},
                    {TaskNode("ok", "P", 1, says("ok")),
                     TaskNode("bad", "P", 2, Json::array({Json{{"sleep_ms", 10}}, Json{{"fail", "broken"}}})), late,
                     reader, TaskNode("throws", "P", 5, Json::array({Json{{"sleep_ms", 300}}, Json{{"throw", "t"}}})),
                     TaskNode("next", "L2", 1, says("next"))});
  Result<void> result;
  auto e = run(f, &result);
  ASSERT_FALSE(result);
  // The failure that arrived first is returned, so bad is named and not throws.
  EXPECT_EQ(result.error().message, "task level run error:     failed: node(?|test_action|'n-bad'): !     failed: node(?|test_action|'n-bad'): ! broken");
  EXPECT_EQ(e->GetFailedNodeId(), "bad");
  EXPECT_EQ(e->GetFailedNodeError(), "broken");
  auto ids = sources(*e);
  std::sort(ids.begin(), ids.end());
  // The level waits for all its nodes, so late's output is kept although bad failed earlier.
  // Arrival order is not fixed, hence the sort, and the error ends the run before next.
  EXPECT_EQ(ids, (Ids{"late", "ok", "reader"}));
  for (const auto& out : e->GetData().Outputs) {
    if (out.Meta.SrcNodeId == "reader") EXPECT_EQ(out.GetData(), Json::object());
  }
  EXPECT_EQ(e->GetStats().CountNodesRan, 5);
}

TEST_F(TaskTest, ParallelLevelsKeepCountersExact) {
  auto level = Level("P", 1);
  level.Parallel = true;
  Json actions = Json::array();
  // Seven nodes on their own threads emit 50 outputs each, 7 * 50 = 350, so a lost update in a
  // shared counter or list would show as a smaller number.
  for (int i = 0; i < 50; ++i) actions.push_back(Json{{"emit", "error"}, {"data", i}});
  std::vector<flow::TNode> nodes;
  for (int i = 1; i <= 7; ++i) nodes.push_back(TaskNode("p" + std::to_string(i), "P", i, actions));
  MemoryHost host;
  host.Trace = true;
  host.TraceRootFlowId = kFlowA;
  auto e = Create("editor", "test");
  e->SetFacilities(host.Facilities());
  ASSERT_TRUE(e->SetFlow(TaskFlow(kFlowA, {level}, nodes), registry::Global()));
  ASSERT_TRUE(e->Run());
  EXPECT_EQ(host.TraceRecords.size(), 7u + 350u);  // each node's input and every output
  EXPECT_EQ(e->GetData().Outputs.size(), 350u);
  EXPECT_EQ(e->GetStats().CountNodeErrors, 350);
  EXPECT_EQ(e->GetStats().CountDataCopies, 350);
  EXPECT_EQ(e->GetStores().StoreMeta.GetString("node_errors").first, "350");
}

TEST_F(TaskTest, EmptyStackIsRefused) {
  // A prepared flow without levels can only be built by hand (the validator
  // refuses it).
  auto p = std::make_shared<PreparedFlow>();
  p->Types = &registry::Global();
  // SortedLevels stays empty, and Run must fail on that instead of passing its loop and reporting
  // success.
  p->Def = TaskFlow(kFlowA, {}, {});
  auto e = Create("webhook", "live");
  e->SetFlow(std::shared_ptr<const PreparedFlow>(p));
  EXPECT_EQ(e->Run().error().message, "task task stack is empty");
}

}  // namespace
}  // namespace quelta::engine2
