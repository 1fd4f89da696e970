#pragma once
// Node type "json_set": writes a JSON value at a path of its input object.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_json {

// One execution of a "json_set" node. A new instance per execution.
class NodeJsonSet : public nodespec::INode {
 public:
  // "path required", then "value required".
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // Emits the changed object on "out"; input that is no object, or a path the
  // writer refuses, forwards the input. Fails with "value is not valid JSON".
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_json
