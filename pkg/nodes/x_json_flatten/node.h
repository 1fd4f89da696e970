#pragma once
// Node type "json_flatten": turns a nested input object into one level whose
// keys join the nested keys with a separator.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_json_flatten {

// One execution of a "json_flatten" node. A new instance per execution.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // "invalid separator value", "prefix length must not exceed 30 characters"
  // or "prefix may not contain spaces".
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // Emits the flattened object on "out"; input that is no object is
  // forwarded. Never fails.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_json_flatten
