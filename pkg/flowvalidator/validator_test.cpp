// The issue lists of broken definitions, in the order the checks find them.

#include "pkg/flowvalidator/validator.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"

namespace quelta::flowvalidator {
namespace {

using namespace engine2::testing;
using Issues = std::vector<std::string>;

// Breaks small definitions and compares the complete list of issue texts, so a reordered check or
// an extra issue fails a test as much as a missing one does. Many cases start from a sound task
// flow of one level and one node, change it and run it through Validate with the global registry,
// which has to know the node types the fixture sets up. The last two tests turn from texts to
// targets: which item an issue names, and how that is written as a header token.
class ValidatorTest : public ::testing::Test {
 protected:
  TestNodeTypes types;
  // taskValidateTaskStack picks out script nodes by their type name. The type must be registered,
  // or indexNodes would stop at it as unrecognized before the rule for parallel levels is reached.
  registry::ScopedTestRegistration script{TestNodeTypes::factory("javascript-condition", true, true, false, false)};

  static Issues issues(const flow::TFlow& f) {
    auto r = Validate(f, registry::Global());
    EXPECT_EQ(r.Ok, r.Issues.empty());
    Issues texts;
    for (const auto& issue : r.Issues) texts.push_back(issue.Text);
    return texts;
  }
  // One level L1 of order 1 with the node n1 at position 1. The expected texts below show the
  // names the helpers give them, level-L1 and n-n1.
  static flow::TFlow task() { return TaskFlow(kFlowA, {Level("L1", 1)}, {TaskNode("n1", "L1", 1)}); }
};

TEST_F(ValidatorTest, SoundTaskAndGraphFlowsPass) {
  EXPECT_EQ(issues(task()), Issues{});
  EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a")}, {})), Issues{});
  // test_graph is a type that graph flows accept and task flows refuse, as NodeIssuesInTheirOrder
  // shows.
  EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a"), Node("b", {}, "test_graph")}, {Conn("a", "out", "b")})), Issues{});
}

TEST_F(ValidatorTest, FlowLevelIssuesStopAtTheFirst) {
  flow::TFlow empty;
  EXPECT_EQ(issues(empty), Issues{"invalid flow mode: ''"});
  // Id, name and nodes are all wrong here, and the id must be the one reported.
  auto noId = task();
  noId.Id = "";
  noId.Name = "";
  noId.Nodes = std::nullopt;
  EXPECT_EQ(issues(noId), Issues{"Flow ID is missing"});
  auto noName = task();
  noName.Name = "";
  EXPECT_EQ(issues(noName), Issues{"Flow name is missing"});
  auto noNodes = task();
  noNodes.Nodes->clear();
  EXPECT_EQ(issues(noNodes), Issues{"Flows require at least 1 node"});
  auto noLevels = task();
  noLevels.TaskLevels = std::nullopt;
  EXPECT_EQ(issues(noLevels), Issues{"Task flow requires at least 1 stack level is required"});
  // This flow has no nodes either; the text about steps shows that web flows are exempt from the
  // node rule.
  flow::TFlow web;
  web.Id = kFlowA;
  web.Name = "w";
  web.Mode = "web";
  EXPECT_EQ(issues(web), Issues{"Web flow requires at least 1 step"});
}

TEST_F(ValidatorTest, VariableIssues) {
  auto withVars = [](std::vector<flow::TFlowVariable> vars) {
    auto f = task();
    f.Variables = std::move(vars);
    return f;
  };
  // Forty bytes are too long to be shown in full but valid as a key: the first of the pair passes
  // its own Validate, so the second is reported as a duplicate, cut to 30 bytes and three dots.
  std::string key40(40, 'k');
  EXPECT_EQ(issues(withVars({flow::TFlowVariable{}})), Issues{"Variable #0 requires a key"});
  EXPECT_EQ(issues(withVars({{.Key = key40}, {.Key = key40}})),
            Issues{"Variable '" + std::string(30, 'k') + "...' has a duplicate key"});
  EXPECT_EQ(issues(withVars({{.Key = "a b"}})),
            Issues{"Variable 'a b' is invalid: variable key must be alphanumeric with underscores and hyphens"});
}

// The table follows the order of the checks, first those of indexNodes and then those of
// checkNodeConfig.
TEST_F(ValidatorTest, NodeIssuesInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(flow::TFlow&)> change;
    std::string issue;
  };
  const Case cases[] = {
      {"no name", [](flow::TFlow& f) { f.Nodes->at(0).Name = ""; }, "Node requires a name"},
      {"name of 101 bytes", [](flow::TFlow& f) { f.Nodes->at(0).Name = std::string(101, 'x'); },
       "A node name may not exceed 100 characters"},
      {"unknown type", [](flow::TFlow& f) { f.Nodes->at(0).NodeType = "nope"; }, "unrecognized node type: nope"},
      {"graph-only type", [](flow::TFlow& f) { f.Nodes->at(0).NodeType = "test_graph"; },
       "Task flows do not supprot node type test_graph (node n-n1)"},
      {"no level", [](flow::TFlow& f) { f.Nodes->at(0).StackLevelId = ""; },
       "Node n-n1 must be assocaited with a stack level"},
      {"position 0", [](flow::TFlow& f) { f.Nodes->at(0).StackLevelPos = 0; },
       "Node n-n1 requires non-zero stack level position"},
      {"position -1", [](flow::TFlow& f) { f.Nodes->at(0).StackLevelPos = -1; },
       "Node n-n1 requires non-zero stack level position"},
      {"unknown level", [](flow::TFlow& f) { f.Nodes->at(0).StackLevelId = "L9"; },
       "Node n-n1 references a non-existent stack level L9"},
      {"duplicate position", [](flow::TFlow& f) { f.Nodes->push_back(TaskNode("n2", "L1", 1)); },
       "Stack level level-L1 has duplicate node position 1. Try reorder the nodes"},
      {"input from a missing node", [](flow::TFlow& f) { f.Nodes->at(0).InputNodeId = "zz"; },
       "Node n-n1 requires input from a non-existent node"},
      {"input from itself", [](flow::TFlow& f) { f.Nodes->at(0).InputNodeId = "n1"; },
       "Node n-n1 may not get input from itself"},
      {"input from flow and node",
       [](flow::TFlow& f) {
         // The second node takes position 2, as position 1 is n1's and would stop validation at
         // the duplicate. Its input n1 exists and is another node, so only the clash with
         // InputFlow is left to report.
         f.Nodes->push_back(TaskNode("n2", "L1", 2));
         f.Nodes->at(1).InputNodeId = "n1";
         f.Nodes->at(1).InputFlow = true;
       },
       "Node n-n2 cannot get input from both the flow and a node"},
      {"configuration rule", [](flow::TFlow& f) { f.Nodes->at(0).Config["invalid"] = true; },
       "Node configuration problem on node 'n-n1' ('Test test_action'): invalid is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = task();
    c.change(f);
    EXPECT_EQ(issues(f), Issues{c.issue});
  }
  auto hundred = task();
  hundred.Nodes->at(0).Name = std::string(100, 'x');
  EXPECT_EQ(issues(hundred), Issues{});
  auto self = task();
  self.Nodes->at(0).Id = "";  // an empty input id passes whatever the node's id
  EXPECT_EQ(issues(self), Issues{});
}

TEST_F(ValidatorTest, LevelIssuesInTheirOrder) {
  auto levels = [](std::vector<flow::TaskStackLevel> ls, std::vector<flow::TNode> nodes) {
    return TaskFlow(kFlowA, std::move(ls), std::move(nodes));
  };
  auto parallel = Level("P", 1);
  parallel.Parallel = true;
  auto unnamed = Level("L2", 2);
  unnamed.Name = "";
  auto longDesc = Level("L2", 2);
  longDesc.Description = std::string(256, 'd');
  auto zero = Level("L2", 0);
  std::vector<flow::TNode> eight, seven;
  // Positions 1 to 8 are distinct, so only the number of nodes can fail; dropping the last node
  // gives the largest count allowed.
  for (int i = 1; i <= 8; ++i) eight.push_back(TaskNode("n" + std::to_string(i), "L1", i));
  seven.assign(eight.begin(), eight.end() - 1);
  auto scriptNode = TaskNode("js", "P", 2);
  scriptNode.NodeType = "javascript-condition";

  // Both levels have the id L1, so the count map has one entry for two levels, and 1 < 2 is
  // reported before the rules for a single level are tried.
  EXPECT_EQ(issues(levels({Level("L1", 1), Level("L1", 2)}, {TaskNode("n1", "L1", 1)})),
            Issues{"! The flow validator is missing some stack level node counts"});
  // L2 also has no nodes in this and the next three flows. The expected texts show that order,
  // name and description are checked before the node count.
  EXPECT_EQ(issues(levels({Level("L1", 1), Level("L2", 1)}, {TaskNode("n1", "L1", 1)})),
            Issues{"Stack level level-L2 has a duplicate order"});
  EXPECT_EQ(issues(levels({Level("L1", 1), unnamed}, {TaskNode("n1", "L1", 1)})),
            Issues{"Stack level L2 requires a name"});
  EXPECT_EQ(issues(levels({Level("L1", 1), longDesc}, {TaskNode("n1", "L1", 1)})),
            Issues{"Stack level L2's description is too long (max 255 chars)"});
  EXPECT_EQ(issues(levels({Level("L1", 1), zero}, {TaskNode("n1", "L1", 1)})),
            Issues{"Stack level level-L2 requires a non-zero order"});
  auto emptyParallel = parallel;
  // With its old order of 1 it would be reported as a duplicate of L1's order. An empty parallel
  // level gets the text about no nodes and not the one about a single node.
  emptyParallel.Order = 2;
  EXPECT_EQ(issues(levels({Level("L1", 1), emptyParallel}, {TaskNode("n1", "L1", 1)})),
            Issues{"Stack level level-P contains no nodes"});
  EXPECT_EQ(issues(levels({parallel}, {TaskNode("n1", "P", 1)})),
            Issues{"Stack level level-P is parallel, but contains one node"});
  EXPECT_EQ(issues(levels({Level("L1", 1)}, seven)), Issues{});
  EXPECT_EQ(issues(levels({Level("L1", 1)}, eight)), Issues{"Stack level level-L1 must contain 7 or less nodes"});
  // Two nodes satisfy the minimum for a parallel level, so the script rule is what remains.
  EXPECT_EQ(issues(levels({parallel}, {TaskNode("n1", "P", 1), scriptNode})),
            Issues{"Stack level level-P is parallel, and cannot contain Javascript nodes"});
  EXPECT_EQ(issues(levels({Level("P", 1)}, {TaskNode("n1", "P", 1), scriptNode})), Issues{});
}

TEST_F(ValidatorTest, GraphIssuesMayCombine) {
  auto bad = Node("b");
  bad.Config["invalid"] = true;
  // Without connections a and b both have 0 incoming, hence 2 found, and the configuration check
  // still runs afterwards. The outer parentheses keep the comma in the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a"), bad}, {})),
            (Issues{"Only one node must have no input connections (2 found)",
                    "Node configuration problem on node 'n-b' ('Test test_action'): invalid is set"}));
  // With a head issue only the first connection is examined.
  EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a"), Node("b"), Node("c")},
                             {Conn("a", "out", "b"), Conn("zz", "out", "b")})),
            (Issues{"Only one node must have no input connections (2 found)"}));
  // A ring through all nodes leaves no head.
  EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a"), Node("b")}, {Conn("a", "out", "b"), Conn("b", "out", "a")})),
            (Issues{"Only one node must have no input connections (0 found)"}));

  struct Case {
    flow::TConnection conn;
    std::string issue;
  };
  const Case cases[] = {
      {Conn("zz", "out", "b"), "connection zz:out->b:in: source node zz does not exist"},
      {Conn("a", "nope", "b"), "connection a:nope->b:in: source node a does not have an connection point nope"},
      {Conn("a", "in", "b"),
       "connection a:in->b:in: source node a has outoing attachment point in which is connected in wrong direction"},
      {Conn("a", "out", "b", "nope"), "connection a:out->b:nope: destination node b does not have a connection point nope"},
      {Conn("a", "out", "b", "error"),
       "connection a:out->b:error: destination node b has incoming attachment point error which is connected in wrong "
       "direction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    // The sound connection from a to b comes first and each added one also enters b, so the counts
    // are a = 0 and b = 2. That is one head, and the added connection's issue stands alone.
    EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a"), Node("b")}, {Conn("a", "out", "b"), c.conn})), Issues{c.issue});
  }
  // A connection into a missing node adds a head-count entry that is never 0.
  EXPECT_EQ(issues(GraphFlow(kFlowA, {Node("a"), Node("b")}, {Conn("a", "out", "b"), Conn("a", "error", "zz")})),
            Issues{"connection a:error->zz:in: destination node zz does not exist"});
  // Input fields play no part in graph flows.
  auto graphSelf = Node("a");
  graphSelf.InputNodeId = "a";
  EXPECT_EQ(issues(GraphFlow(kFlowA, {graphSelf}, {})), Issues{});
}

// Each issue names the node, level or step it is about by id, whatever the
// item's name (which may be empty, or contain another item's name); issues
// about the flow, its variables, its head or a missing node name none.
TEST_F(ValidatorTest, IssuesNameTheirTarget) {
  const IssueTarget none;
  auto node = [](std::string id) { return IssueTarget{TargetKind::kNode, std::move(id)}; };
  auto level = [](std::string id) { return IssueTarget{TargetKind::kLevel, std::move(id)}; };
  struct Case {
    const char* name;
    flow::TFlow flow;
    IssueTarget target;
  };
  // Takes the flow by value, so a change acts on a copy and the result can be built inside the
  // table.
  auto changed = [](flow::TFlow f, const std::function<void(flow::TFlow&)>& change) {
    change(f);
    return f;
  };
  // Both nodes sit on L1, named "a" and "a b". As one name is contained in the other, a target
  // found by searching the text could be the wrong node; the id tells n1 from n2.
  auto twoNodes = [&](const std::function<void(flow::TFlow&)>& change) {
    auto f = task();
    f.Nodes->at(0).Name = "a";
    f.Nodes->push_back(TaskNode("n2", "L1", 2));
    f.Nodes->at(1).Name = "a b";
    return changed(f, change);
  };
  // The connection from a to b keeps the head count at 1, so the issue comes from c and not from
  // the head check.
  auto graph = [](flow::TConnection c) { return GraphFlow(kFlowA, {Node("a"), Node("b")}, {Conn("a", "out", "b"), c}); };
  const Case cases[] = {
      {"flow", changed(task(), [](auto& f) { f.Name = ""; }), none},
      {"variable", changed(task(), [](auto& f) { f.Variables = std::vector<flow::TFlowVariable>{{}}; }), none},
      {"unnamed node", changed(task(), [](auto& f) { f.Nodes->at(0).Name = ""; }), node("n1")},
      {"node whose name holds another's", twoNodes([](auto& f) { f.Nodes->at(1).InputNodeId = "zz"; }), node("n2")},
      {"node of the shorter name", twoNodes([](auto& f) { f.Nodes->at(0).Config["invalid"] = true; }), node("n1")},
      {"node type", twoNodes([](auto& f) { f.Nodes->at(1).NodeType = "test_graph"; }), node("n2")},
      {"node of a missing level", changed(task(), [](auto& f) { f.Nodes->at(0).StackLevelId = "L9"; }), node("n1")},
      {"duplicate position", changed(task(), [](auto& f) { f.Nodes->push_back(TaskNode("n2", "L1", 1)); }),
       level("L1")},
      {"empty level", changed(task(), [](auto& f) { f.TaskLevels->push_back(Level("L2", 2)); }), level("L2")},
      {"unnamed level", changed(task(), [](auto& f) { f.TaskLevels->at(0).Name = ""; }), level("L1")},
      {"level without id", changed(task(), [](auto& f) {
         // The level with the empty id still has its own entry in the count map, 2 entries for 2
         // levels, so validation gets as far as the rule that a level needs an id. With no id to
         // name, the expected target is none.
         f.TaskLevels->push_back(Level("L2", 2));
         f.TaskLevels->back().Id = "";
       }),
       none},
      {"head count", GraphFlow(kFlowA, {Node("a"), Node("b")}, {}), none},
      {"connection from a missing node", graph(Conn("zz", "out", "b")), none},
      {"connection from a wrong port", graph(Conn("a", "nope", "b")), node("a")},
      {"connection to a wrong port", graph(Conn("a", "out", "b", "error")), node("b")},
      {"connection to a missing node", graph(Conn("a", "error", "zz")), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(c.flow, registry::Global());
    // ASSERT ends the test at once, because back() on an empty list is undefined.
    ASSERT_FALSE(r.Issues.empty());
    EXPECT_EQ(r.Issues.back().Target, c.target) << r.Issues.back().Text;
  }
}

TEST_F(ValidatorTest, TargetsInHeaderForm) {
  EXPECT_EQ(FormatTarget({}), "none");
  EXPECT_EQ(FormatTarget({TargetKind::kNode, "6f1c2a3e-8b4d_x.y~z"}), "node 6f1c2a3e-8b4d_x.y~z");
  // A line break in an id would split a header, so CR and LF become %0D and %0A; the percent sign
  // itself becomes %25, which keeps the encoding reversible.
  EXPECT_EQ(FormatTarget({TargetKind::kLevel, "l 1\r\n%"}), "level l%201%0D%0A%25");
  EXPECT_EQ(FormatTarget({TargetKind::kStep, "\xC3\xA9"}), "step %C3%A9");
}

}  // namespace
}  // namespace quelta::flowvalidator
