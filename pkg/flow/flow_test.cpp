// Queries of a definition: head node, node and variable text forms.

#include "pkg/flow/flow.h"

#include <gtest/gtest.h>

// Tables below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quelta::flow {
namespace {

TFlow Graph(std::vector<std::string> ids, std::vector<std::pair<std::string, std::string>> edges) {
  TFlow f;
  f.Mode = "graph";
  f.Nodes.emplace();
  for (auto& id : ids) f.Nodes->push_back(TNode{.Id = id});
  f.Connections.emplace();
  for (auto& [src, dst] : edges) f.Connections->push_back(TConnection{.SourceId = src, .DestId = dst});
  return f;
}

TEST(HeadNode, FindsTheOneNodeWithoutIncomingConnections) {
  EXPECT_EQ(Graph({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}}).GetHeadNode().value(), "A");
  // An edge into an id that is no node does not make a head of its own.
  EXPECT_EQ(Graph({"A", "B"}, {{"A", "B"}, {"B", "ghost"}}).GetHeadNode().value(), "A");

  struct Case {
    TFlow flow;
    std::string error;
  };
  const Case cases[] = {
      {Graph({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}, {"C", "A"}}),
       "could not identify head node (0 nodes with no inputs, 1 expected)"},
      {Graph({"A", "B"}, {}), "could not identify head node (2 nodes with no inputs, 1 expected)"},
      {Graph({}, {}), "flow definition has no nodes"},
      {TFlow(), "flow definition has no nodes"},
  };
  for (const Case& c : cases) {
    auto head = c.flow.GetHeadNode();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, c.error);
  }
}

TEST(FlowQueries, CountersAndModes) {
  TFlow f = Graph({"A", "B"}, {{"A", "B"}});
  EXPECT_EQ(f.CountNodes(), 2);
  EXPECT_EQ(f.CountConnections(), 1);
  EXPECT_EQ(f.CountVariables(), 0);
  EXPECT_TRUE(f.IsGraph());
  EXPECT_EQ(UnmarshalText("GRAPH"), "graph");
  EXPECT_EQ(MarshalText(TFlowMode("x")), "");
}

TEST(NodeString, ShortensTheIdToEightCharacters) {
  EXPECT_EQ((TNode{.Id = "0123456789", .NodeType = "json_get", .Name = "Get"}).String(), "node(01234567|json_get|'Get')");
  EXPECT_EQ((TNode{.Id = "abc", .NodeType = "wait", .Name = ""}).String(), "node(?|wait|'')");
  EXPECT_EQ((TFlowVariable{.Key = "k"}).String(), "var:k");
}

}  // namespace
}  // namespace quelta::flow
