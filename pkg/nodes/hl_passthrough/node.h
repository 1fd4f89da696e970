#pragma once
// Node type "passthrough" (Pass-through): forwards its input data unchanged in
// a new envelope.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::hl_passthrough {

// One execution of a "passthrough" node. A new instance per execution; not
// shared between threads.
class BaseNode : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Accepts every configuration.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Emits a new envelope of the input data on "out"; never returns an error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::hl_passthrough
