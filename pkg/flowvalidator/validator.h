#pragma once
// Decides whether a flow definition is fit to be saved, tested or run.
//
//   auto [ok, issues] = flowvalidator::Validate(flow, registry::Global());
//   if (!ok) show(issues.front().Text, issues.front().Target);

#include <string>
#include <string_view>
#include <vector>

#include "pkg/flow/flow.h"
#include "pkg/registry/registry.h"

namespace quelta::flowvalidator {

// The kind of item an issue names.
enum class TargetKind { kNone, kNode, kLevel, kStep };

// "node", "level", "step", or "" for kNone.
std::string_view TargetKindName(TargetKind kind);

// The item of the definition an issue names, so that an editor can select it:
// a node, a task level or a web step, by its id. An issue about the flow as a
// whole, a variable, the connections as a set or the page layout names none.
// A plain value.
struct IssueTarget {
  TargetKind Kind = TargetKind::kNone;
  std::string Id;

  bool operator==(const IssueTarget&) const = default;
};

// The target in one token of printable ASCII, for a header: "<kind> <id>"
// with the id percent-encoded (every byte but letters, digits and "-._~"), or
// "none".
std::string FormatTarget(const IssueTarget& target);

// One problem of a definition: its user-facing text and what it names.
struct Issue {
  std::string Text;
  IssueTarget Target;

  bool operator==(const Issue&) const = default;
};

// The outcome of one validation: Ok is true exactly when Issues is empty.
struct ValidationResult {
  bool Ok = true;
  std::vector<Issue> Issues;
};

// Checks the definition against the structural rules of its mode and then each
// node's configuration (CheckConfig of its type, expressions not substituted),
// with the node types of `types`. The issues are in the order the checks found
// them; the checks stop early, so outside graph mode a failed validation holds
// exactly one issue, in graph mode one to three. Reads only the definition and
// the registry, keeps no state, and may run on many threads at once. Linear in
// the size of the definition.
ValidationResult Validate(const flow::TFlow& flow, const registry::Registry& types);

}  // namespace quelta::flowvalidator
