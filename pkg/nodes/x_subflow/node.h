#pragma once
// Node type "subflow": runs another flow once, through the RunSubFlow
// facility, and emits that flow's output.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_subflow {

// One execution of a "subflow" node. A new instance per execution.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string FlowId;

  // "no target flow specified", then "Input JSON contains invalid JSON".
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // Emits the child's output on "out", or {"error", "output"} on "error" when
  // the child run fails. Fails for a bad input_json, input with no JSON form,
  // no target, no facility, or child output with no JSON form.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_subflow
