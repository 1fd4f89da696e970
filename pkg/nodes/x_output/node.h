#pragma once
// Node type "output": makes its input data, or the configured JSON, the flow's
// explicit output (SetFlowOutput) and passes the same envelope on.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::x_output {

// One execution of an "output" node. A new instance per execution; not shared
// between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // No error when "input_json" is empty or JSON text; else "invalid input JSON".
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Sets the flow output and emits it on "out". Fails with "could not convert
  // input to JSON data" for configured text that is no JSON (after
  // substitution), "node input contains invalid JSON data" for input data with
  // no JSON form, or the facility's error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_output
