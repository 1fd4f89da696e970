#pragma once
// Node type "subflow_loop": runs another flow once per element of an input
// array, strictly in order, and emits the array of the outputs.

#include <cstdint>

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_subflow_loop {

// Most elements one execution processes; larger limits are refused by the
// check and clamped at run time, so substituted settings cannot raise it.
inline constexpr int64_t kMaxItems = 10000;

// One execution of a "subflow_loop" node. A new instance per execution.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string FlowId;

  // "no target flow specified", "Input JSON contains invalid JSON", then
  // "limit items should be between 1 and 10000".
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // Emits the list of outputs on "out" (array input), or the one output of a
  // single run; a failed element (without ignore_errors) or run emits an
  // error object on "error". Fails for a bad input_json, a failed conversion,
  // no target or no facility.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

// The effective limit: a number truncated toward zero, else 10000.
int64_t EffectiveLimit(const nodespec::TNodeConfig& config);

}  // namespace quelta::nodes::x_subflow_loop
