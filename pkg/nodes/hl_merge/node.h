#pragma once
// Node type "merge": waits for data on both of its input ports, then emits one
// object holding both under configurable keys.

#include <string>

#include "pkg/data/data.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::hl_merge {

// The state of one merge node for a whole graph run (the engine keeps the
// instance per node: cache flag). Used by the run's single thread only.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string input1Key;
  std::string input2Key;
  bool hasInput1Data = false;
  bool hasInput2Data = false;
  data::Envelope Input1Data;
  data::Envelope Input2Data;

  // No error unless "key_in1" or "key_in2" holds the empty text.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Stores the delivery by its input port ("in" or "in2"); once both ports
  // have data, emits {key1: data 1, key2: data 2} on "out" for this and every
  // later delivery. Never returns an error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::hl_merge
