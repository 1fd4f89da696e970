#pragma once
// Node type "json_remove": deletes a list of paths from its input object.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_json {

// One execution of a "json_remove" node. A new instance per execution.
class NodeJsonRemove : public nodespec::INode {
 public:
  // "path %d cannot be empty" for the first empty text entry (counted from 1).
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // Emits the object without the paths on "out"; a malformed path emits
  // {"error": "failed to remove path '<path>'"} on "error". Never fails.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_json
