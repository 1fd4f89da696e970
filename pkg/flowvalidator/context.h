#pragma once
// The per-call record of one validation, shared by the check groups.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/flow/flow.h"
#include "pkg/flowvalidator/validator.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/registry/registry.h"

namespace quelta::flowvalidator {

using Issues = std::vector<Issue>;

// Built by Validate once per call and dropped at its end; never shared. Every
// look-up is by hash or tree, so that validation stays linear in the size of
// the definition.
struct validationContext {
  const flow::TFlow& flow;
  const registry::Registry& types;
  // The registered NodeSpec of every indexed node id (the registry's own, not a copy).
  std::unordered_map<std::string, const nodespec::NodeSpec*> nodeSpecs;
  std::map<std::string, int64_t> incomingCounts;
  int64_t headCount = 0;
  std::unordered_map<std::string, const flow::TaskStackLevel*> levelsById;
  std::unordered_map<std::string, int64_t> levelNodeCounts;
  std::unordered_map<std::string, std::set<int64_t>> levelPositions;
  std::unordered_map<std::string, const flow::Step*> stepsById;
  std::unordered_map<std::string, const flow::WebRow*> rowsById;

  bool hasNode(const std::string& id) const { return nodeSpecs.contains(id); }
};

// An issue that names `kind` `id`; with an empty id it names nothing.
inline Issue IssueAt(std::string text, TargetKind kind, const std::string& id) {
  if (id.empty()) return Issue{std::move(text), {}};
  return Issue{std::move(text), IssueTarget{kind, id}};
}
// An issue that names no item.
inline Issue FlowIssue(std::string text) { return Issue{std::move(text), {}}; }

// The check groups of web-mode definitions (steps, handlers, layout). Each
// appends what it finds to `issues`.
void webIndexSteps(validationContext& ctx, Issues& issues);
void webValidateHandlers(validationContext& ctx, Issues& issues);
void webValidateLayout(validationContext& ctx, Issues& issues);

}  // namespace quelta::flowvalidator
