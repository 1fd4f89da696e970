#pragma once
// Node type "javascript" (JS code): runs user code over copies of the input
// and of the run's stores; the code shapes its output in $out and may change
// $data, $web and $brand.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_javascript {

// One execution of a "javascript" node. A new instance per execution; not
// shared between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Accepts every configuration.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Emits $out on "out", or {"error": text} on "error" for any failure of the
  // script or around it; never returns an error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;

 private:
  // Runs `code` in a fresh instance; gives the value of $out or the error text.
  Result<Json> runInternal(const std::string& code);
};

}  // namespace quelta::nodes::x_javascript
