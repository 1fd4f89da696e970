/*
 * Normalises flow mode texts and finds the node where a graph flow starts.
 */
#include "pkg/flow/flow.h"

#include <cctype>
#include <map>

namespace quelta::flow {

TFlowMode UnmarshalText(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative char values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == kModeTask || lower == kModeGraph || lower == kModeWeb) return TFlowMode(std::move(lower));
  return TFlowMode();
}

std::string MarshalText(const TFlowMode& mode) {
  // Letter case is not folded here, so a mode set in code to "Task" is written as empty.
  if (mode == kModeTask || mode == kModeGraph || mode == kModeWeb) return mode;
  return std::string();
}

Result<std::string> TFlow::GetHeadNode() const {
  if (!Nodes || Nodes->empty()) return Fail("flow definition has no nodes");
  // Incoming connections per node id; a destination that is no node's id gets
  // an entry of its own, which is never 0.
  std::map<std::string, int64_t, std::less<>> incoming;
  // Seeding zeros first lets unconnected nodes count as heads. With nodes A, B, C and edges A to B
  // and A to C, only A stays 0; a cycle of A and B alone leaves no head.
  for (const TNode& node : *Nodes) incoming.emplace(node.Id, 0);
  if (Connections) {
    for (const TConnection& c : *Connections) ++incoming[c.DestId];
  }
  const std::string* head = nullptr;
  int64_t heads = 0;
  for (const auto& [id, count] : incoming) {
    if (count != 0) continue;
    ++heads;
    head = &id;
  }
  if (heads == 1) return *head;
  return Fail("could not identify head node (" + std::to_string(heads) + " nodes with no inputs, 1 expected)");
}

}  // namespace quelta::flow
