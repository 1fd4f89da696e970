#pragma once
// Node type "branch" (Split): sends its input data out of two ports, "out"
// first, so that one envelope reaches two destinations in a graph flow.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::hl_branch {

// A "branch" node. It has no state, so the registry hands out one shared
// instance, which may be used by several threads at once.
class Node : public nodespec::INode {
 public:
  // Accepts every configuration.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Emits two new envelopes of the input data, on "out" then on "out2"; never
  // returns an error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::hl_branch
