#pragma once
// Node type "uibrand" (Brand): writes the branding of a web-flow page into the
// run's brand store and passes its input data on.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::ui_brand {

// One execution of a "uibrand" node. A new instance per execution; not shared
// between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Accepts every configuration.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Writes all five brand values (empty ones included) into the brand store
  // copy and emits the input data on "out". Fails only for a context without
  // a brand store.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::ui_brand
