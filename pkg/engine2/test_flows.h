#pragma once
// Small builders of flow definitions for engine tests and benchmarks.

#include <string>
#include <vector>

#include "pkg/flow/flow.h"
#include "pkg/utils/json.h"

namespace quelta::engine2::testing {

inline constexpr const char* kFlowA = "6f1c2a3e-8b4d-4f5a-9c6e-7d8f9a0b1c2d";
inline constexpr const char* kFlowB = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
inline constexpr const char* kFlowC = "9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4";

// A node of type `type` carrying out `actions` (see test_nodes.h).
inline flow::TNode Node(std::string id, Json actions = Json::array(), std::string type = "test_action") {
  flow::TNode n;
  n.Id = id;
  n.Name = "n-" + id;
  n.NodeType = std::move(type);
  n.Version = "0";
  n.Config = Json{{"actions", std::move(actions)}};
  return n;
}

// A node placed on task level `level` at position `pos`.
inline flow::TNode TaskNode(std::string id, std::string level, int64_t pos, Json actions = Json::array()) {
  flow::TNode n = Node(std::move(id), std::move(actions));
  n.StackLevelId = std::move(level);
  n.StackLevelPos = pos;
  return n;
}

// A node of a real type on task level `level` at position 1, taking the output
// of node `from` (empty: the flow input) as its input.
inline flow::TNode Typed(std::string id, std::string type, Json config, std::string level, std::string from = "") {
  flow::TNode n = TaskNode(std::move(id), std::move(level), 1);
  n.NodeType = std::move(type);
  n.Config = std::move(config);
  n.InputFlow = from.empty();
  n.InputNodeId = std::move(from);
  return n;
}

inline flow::TaskStackLevel Level(std::string id, int64_t order) {
  flow::TaskStackLevel l;
  l.Id = id;
  l.Name = "level-" + id;
  l.Order = order;
  return l;
}

inline flow::TFlow TaskFlow(std::string id, std::vector<flow::TaskStackLevel> levels, std::vector<flow::TNode> nodes) {
  flow::TFlow f;
  f.Id = std::move(id);
  f.Name = "task flow";
  f.Mode = "task";
  f.TaskLevels = std::move(levels);
  f.Nodes = std::move(nodes);
  return f;
}

inline flow::TConnection Conn(std::string src, std::string srcKey, std::string dst, std::string dstKey = "in") {
  flow::TConnection c;
  c.Id = src + ":" + srcKey + "->" + dst + ":" + dstKey;
  c.SourceId = std::move(src);
  c.SourceKey = std::move(srcKey);
  c.DestId = std::move(dst);
  c.DestKey = std::move(dstKey);
  return c;
}

inline flow::TFlow GraphFlow(std::string id, std::vector<flow::TNode> nodes,
                             std::vector<flow::TConnection> connections) {
  flow::TFlow f;
  f.Id = std::move(id);
  f.Name = "graph flow";
  f.Mode = "graph";
  f.Nodes = std::move(nodes);
  f.Connections = std::move(connections);
  return f;
}

// The actions of a node that emits its input on "out".
inline Json PassOn() { return Json::array({Json{{"emit", "out"}}}); }

}  // namespace quelta::engine2::testing
