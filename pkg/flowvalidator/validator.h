#pragma once
// Decides whether a flow definition is fit to be saved, tested or run.
//
//   auto [ok, issues] = flowvalidator::Validate(flow);
//   if (!ok) show(issues.front());

#include <string>
#include <vector>

#include "pkg/flow/flow.h"

namespace quelta::flowvalidator {

// The outcome of one validation: Ok is true exactly when Issues is empty.
struct ValidationResult {
  bool Ok = true;
  std::vector<std::string> Issues;
};

// Checks the definition against the structural rules of its mode and then each
// node's configuration (CheckConfig of its type, expressions not substituted).
// The issues are user-facing texts in the order the checks found them; the
// checks stop early, so outside graph mode a failed validation holds exactly
// one issue, in graph mode one to three. Reads only the definition and the node
// type registry, keeps no state, and may run on many threads at once.
ValidationResult Validate(const flow::TFlow& flow);

}  // namespace quelta::flowvalidator
