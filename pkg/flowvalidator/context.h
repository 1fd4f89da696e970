#pragma once
// The per-call record of one validation, shared by the check groups.

#include <map>
#include <string>
#include <vector>

#include "pkg/flow/flow.h"
#include "pkg/nodespec/node_spec.h"

namespace quelta::flowvalidator {

using Issues = std::vector<std::string>;

// Built by Validate once per call and dropped at its end; never shared.
struct validationContext {
  const flow::TFlow& flow;
  std::vector<std::string> nodeIds;
  std::map<std::string, int64_t> incomingCounts;
  std::map<std::string, nodespec::NodeSpec> nodeSpecs;
  int64_t headCount = 0;
  std::map<std::string, flow::TaskStackLevel> levelsById;
  std::map<std::string, int64_t> levelNodeCounts;
  std::map<std::string, std::vector<int64_t>> levelPositions;
  std::map<std::string, flow::Step> stepsById;
  std::map<std::string, flow::WebRow> rowsById;

  bool hasNode(const std::string& id) const;
};

// The check groups of web-mode definitions (steps, handlers, layout). Each
// appends what it finds to `issues`.
void webIndexSteps(validationContext& ctx, Issues& issues);
void webValidateHandlers(validationContext& ctx, Issues& issues);
void webValidateLayout(validationContext& ctx, Issues& issues);

}  // namespace quelta::flowvalidator
