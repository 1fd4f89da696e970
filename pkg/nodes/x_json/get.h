#pragma once
// Node type "json_get": emits the value at a path of its input object, or a
// default.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_json {

// One execution of a "json_get" node. A new instance per execution.
class NodeJsonGet : public nodespec::INode {
 public:
  // "path required" for an empty path.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // Emits the value (or the default) on "out"; input that is no object is
  // forwarded. Fails with "default is not valid JSON".
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_json
