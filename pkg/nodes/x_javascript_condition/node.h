#pragma once
// Node type "javascript-condition" (JS condition): evaluates user code to a
// boolean and forwards the input on "true" or "false", or reports the failure
// on "error", as its three switches say.

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_javascript_condition {

// The code the editor proposes; it evaluates to undefined, so it never holds.
inline constexpr const char* kDefaultCode = "// the last expression must evaluate as a boolean value";

// One execution of a "javascript-condition" node. A new instance per
// execution; not shared between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  nodespec::TNodeConfig config;
  bool EnableError = false;
  bool EnableFalse = false;
  bool ErrorIsFalse = false;
  std::string Code;

  // Accepts every configuration.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Routes the input by the evaluation; never returns an error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;

 private:
  // Evaluates Code; true only for a completion value of boolean true. The
  // script sees the input data as $in (`input`), and changes it in place.
  Result<bool> runInternal(Json& input);
};

}  // namespace quelta::nodes::x_javascript_condition
