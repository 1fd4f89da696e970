#pragma once
// Node type "status": sets the run's status, status message and HTTP status
// code through the SetStatus facility and passes its input data on.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::x_status {

// A "status" node. It has no state, so the registry hands out one shared
// instance, which may be used by several threads at once.
class Node : public nodespec::INode {
 public:
  // No error for a known status, a message of at most 255 bytes and an HTTP
  // status that is empty, an expression ("${...") or three digits in 2XX, 4XX
  // or 5XX; else the first rule broken.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Calls SetStatus (unless the status is empty) and emits the input data on
  // "out". Fails without the facility or for an HTTP status that is no number
  // or outside 200-299 and 400-599.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_status
