// The task and graph rules of a definition, then each node's configuration.
// The order of the checks decides which problem the user sees first, so it is
// kept exactly; most groups stop at their first issue.

#include "pkg/flowvalidator/validator.h"

#include <algorithm>

#include "pkg/flowvalidator/context.h"
#include "pkg/registry/registry.h"

namespace quelta::flowvalidator {
namespace {

const std::vector<flow::TNode> kNoNodes;
const std::vector<flow::TaskStackLevel> kNoLevels;
const std::vector<flow::TConnection> kNoConnections;

const std::vector<flow::TNode>& nodesOf(const flow::TFlow& f) { return f.Nodes ? *f.Nodes : kNoNodes; }
const std::vector<flow::TaskStackLevel>& levelsOf(const flow::TFlow& f) {
  return f.TaskLevels ? *f.TaskLevels : kNoLevels;
}
const std::vector<flow::TConnection>& connectionsOf(const flow::TFlow& f) {
  return f.Connections ? *f.Connections : kNoConnections;
}

// A variable key as shown in issues: at most 30 bytes, longer keys cut and
// followed by "...".
std::string shownKey(const std::string& key) { return key.size() <= 30 ? key : key.substr(0, 30) + "..."; }

void checkVariables(const flow::TFlow& f, Issues& issues) {
  const auto& vars = *f.Variables;
  for (size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    if (v.Key.empty()) {
      issues.push_back("Variable #" + std::to_string(i) + " requires a key");
      return;
    }
    for (size_t j = 0; j < i; ++j) {
      if (vars[j].Key == v.Key) {
        issues.push_back("Variable '" + shownKey(v.Key) + "' has a duplicate key");
        return;
      }
    }
    if (auto ok = v.Validate(); !ok) {
      issues.push_back("Variable '" + shownKey(v.Key) + "' is invalid: " + ok.error().message);
      return;
    }
  }
}

void taskIndexStackLevels(validationContext& ctx) {
  for (const auto& level : levelsOf(ctx.flow)) {
    ctx.levelsById[level.Id] = level;
    ctx.levelNodeCounts[level.Id] = 0;
  }
}

int64_t taskCountStackLevelNodes(const validationContext& ctx, const std::string& levelId) {
  auto it = ctx.levelNodeCounts.find(levelId);
  return it == ctx.levelNodeCounts.end() ? 0 : it->second;
}

void indexNodes(validationContext& ctx, Issues& issues) {
  const auto& mode = ctx.flow.Mode;
  for (const auto& node : nodesOf(ctx.flow)) {
    if (node.Name.empty()) {
      issues.push_back("Node requires a name");
      return;
    }
    if (node.Name.size() > 100) {
      issues.push_back("A node name may not exceed 100 characters");
      return;
    }
    auto spec = registry::Global().GetNodeSpec(node.NodeType);
    if (!spec) {
      issues.push_back("unrecognized node type: " + node.NodeType);
      return;
    }
    if (mode == flow::kModeTask && !spec->ModeTask) {
      issues.push_back("Task flows do not supprot node type " + node.NodeType + " (node " + node.Name + ")");
      return;
    }
    if (mode == flow::kModeGraph && !spec->ModeGraph) {
      issues.push_back("Graph flows do not supprot node type " + node.NodeType + " (node " + node.Name + ")");
      return;
    }
    if (mode == flow::kModeWeb && !spec->ModeWeb) {
      issues.push_back("Web flows do not supprot node type " + node.NodeType + " (node " + node.Name + ")");
      return;
    }
    if (mode == flow::kModeTask) {
      if (node.StackLevelId.empty()) {
        issues.push_back("Node " + node.Name + " must be assocaited with a stack level");
        return;
      }
      if (node.StackLevelPos < 1) {
        issues.push_back("Node " + node.Name + " requires non-zero stack level position");
        return;
      }
      auto level = ctx.levelsById.find(node.StackLevelId);
      if (level == ctx.levelsById.end()) {
        issues.push_back("Node " + node.Name + " references a non-existent stack level " + node.StackLevelId);
        return;
      }
      auto& used = ctx.levelPositions[node.StackLevelId];
      if (std::find(used.begin(), used.end(), node.StackLevelPos) != used.end()) {
        issues.push_back("Stack level " + level->second.Name + " has duplicate node position " +
                         std::to_string(node.StackLevelPos) + ". Try reorder the nodes");
        return;
      }
      ctx.levelNodeCounts[node.StackLevelId] += 1;
      used.push_back(node.StackLevelPos);
    }
    ctx.nodeIds.push_back(node.Id);
    ctx.nodeSpecs.insert_or_assign(node.Id, *spec);
    ctx.incomingCounts[node.Id] = 0;
  }
}

bool isScriptType(const std::string& type) { return type == "javascript" || type == "javascript-condition"; }

void taskValidateTaskStack(validationContext& ctx, Issues& issues) {
  const auto& levels = levelsOf(ctx.flow);
  if (ctx.levelNodeCounts.size() < levels.size()) {
    issues.push_back("! The flow validator is missing some stack level node counts");
    return;
  }
  for (size_t i = 0; i < levels.size(); ++i) {
    const auto& level = levels[i];
    for (size_t j = 0; j < i; ++j) {
      if (levels[j].Order == level.Order) {
        issues.push_back("Stack level " + level.Name + " has a duplicate order");
        return;
      }
    }
    if (level.Name.empty()) {
      issues.push_back("Stack level " + level.Id + " requires a name");
      return;
    }
    if (level.Description.size() > 255) {
      issues.push_back("Stack level " + level.Id + "'s description is too long (max 255 chars)");
      return;
    }
    if (level.Id.empty()) {
      issues.push_back("Stack level " + level.Name + " requires an ID");
      return;
    }
    if (level.Order < 1) {
      issues.push_back("Stack level " + level.Name + " requires a non-zero order");
      return;
    }
    int64_t count = taskCountStackLevelNodes(ctx, level.Id);
    if (count < 1) {
      issues.push_back("Stack level " + level.Name + " contains no nodes");
      return;
    }
    if (level.Parallel && count < 2) {
      issues.push_back("Stack level " + level.Name + " is parallel, but contains one node");
      return;
    }
    if (count > 7) {
      issues.push_back("Stack level " + level.Name + " must contain 7 or less nodes");
      return;
    }
    if (level.Parallel) {
      for (const auto& node : nodesOf(ctx.flow)) {
        if (node.StackLevelId == level.Id && isScriptType(node.NodeType)) {
          issues.push_back("Stack level " + level.Name + " is parallel, and cannot contain Javascript nodes");
          return;
        }
      }
    }
  }
}

void graphCheckHeadNode(validationContext& ctx, Issues& issues) {
  for (const auto& c : connectionsOf(ctx.flow)) ctx.incomingCounts[c.DestId] += 1;
  ctx.headCount = std::count_if(ctx.incomingCounts.begin(), ctx.incomingCounts.end(),
                                [](const auto& entry) { return entry.second == 0; });
  if (ctx.headCount != 1) {
    issues.push_back("Only one node must have no input connections (" + std::to_string(ctx.headCount) + " found)");
  }
}

// The attachment point `key` of the type registered for node `nodeId`, or null.
const nodespec::TAttachmentPoint* attachmentOf(const validationContext& ctx, const std::string& nodeId,
                                               const std::string& key) {
  auto spec = ctx.nodeSpecs.find(nodeId);
  if (spec == ctx.nodeSpecs.end()) return nullptr;
  auto point = spec->second.Attachments.find(key);
  return point == spec->second.Attachments.end() ? nullptr : &point->second;
}

void graphCheckSingleConnection(const validationContext& ctx, const flow::TConnection& c, Issues& issues) {
  const std::string prefix = "connection " + c.Id + ": ";
  if (!ctx.hasNode(c.SourceId)) {
    issues.push_back(prefix + "source node " + c.SourceId + " does not exist");
    return;
  }
  const auto* src = attachmentOf(ctx, c.SourceId, c.SourceKey);
  if (!src) {
    issues.push_back(prefix + "source node " + c.SourceId + " does not have an connection point " + c.SourceKey);
    return;
  }
  if (src->Type != "out") {
    issues.push_back(prefix + "source node " + c.SourceId + " has outoing attachment point " + c.SourceKey +
                     " which is connected in wrong direction");
    return;
  }
  if (!ctx.hasNode(c.DestId)) {
    issues.push_back(prefix + "destination node " + c.DestId + " does not exist");
    return;
  }
  const auto* dst = attachmentOf(ctx, c.DestId, c.DestKey);
  if (!dst) {
    issues.push_back(prefix + "destination node " + c.DestId + " does not have a connection point " + c.DestKey);
    return;
  }
  if (dst->Type != "in") {
    issues.push_back(prefix + "destination node " + c.DestId + " has incoming attachment point " + c.DestKey +
                     " which is connected in wrong direction");
  }
}

void graphCheckConnections(validationContext& ctx, Issues& issues) {
  for (const auto& c : connectionsOf(ctx.flow)) {
    graphCheckSingleConnection(ctx, c, issues);
    if (!issues.empty()) return;
  }
}

void checkNodeConfig(validationContext& ctx, Issues& issues) {
  const bool inputRules = ctx.flow.IsTask() || ctx.flow.IsWeb();
  for (const auto& node : nodesOf(ctx.flow)) {
    if (inputRules && !node.InputNodeId.empty()) {
      if (!ctx.hasNode(node.InputNodeId)) {
        issues.push_back("Node " + node.Name + " requires input from a non-existent node");
        return;
      }
      if (node.InputNodeId == node.Id) {
        issues.push_back("Node " + node.Name + " may not get input from itself");
        return;
      }
      if (node.InputFlow) {
        issues.push_back("Node " + node.Name + " cannot get input from both the flow and a node");
        return;
      }
    }
    // Every node was indexed (indexing stops validation at its first issue),
    // so its spec is at hand.
    const auto& spec = ctx.nodeSpecs.at(node.Id);
    auto instance = registry::Global().GetNodeInstance(spec.Type);
    if (!instance) {
      issues.push_back("Failed to validate node '" + node.Name + "' (type '" + spec.Name + "')");
      return;
    }
    if (auto ok = (*instance)->CheckConfig(nodespec::TNodeConfig(node.Config)); !ok) {
      issues.push_back("Node configuration problem on node '" + node.Name + "' ('" + spec.Name +
                       "'): " + ok.error().message);
      return;
    }
  }
}

}  // namespace

bool validationContext::hasNode(const std::string& id) const {
  return std::find(nodeIds.begin(), nodeIds.end(), id) != nodeIds.end();
}

ValidationResult Validate(const flow::TFlow& f) {
  Issues issues;
  auto stop = [&issues] { return ValidationResult{issues.empty(), std::move(issues)}; };

  if (f.Mode != flow::kModeTask && f.Mode != flow::kModeGraph && f.Mode != flow::kModeWeb) {
    issues.push_back("invalid flow mode: '" + f.Mode + "'");
    return stop();
  }
  if (f.Id.empty()) {
    issues.push_back("Flow ID is missing");
    return stop();
  }
  if (f.Name.empty()) {
    issues.push_back("Flow name is missing");
    return stop();
  }
  if (f.Variables && !f.Variables->empty()) {
    checkVariables(f, issues);
    if (!issues.empty()) return stop();
  }
  if ((f.IsTask() || f.IsGraph()) && nodesOf(f).empty()) {
    issues.push_back("Flows require at least 1 node");
    return stop();
  }
  if (f.IsTask() && levelsOf(f).empty()) {
    issues.push_back("Task flow requires at least 1 stack level is required");
    return stop();
  }
  if (f.IsWeb() && (!f.Steps || f.Steps->empty())) {
    issues.push_back("Web flow requires at least 1 step");
    return stop();
  }

  validationContext ctx{.flow = f};
  if (f.IsTask()) taskIndexStackLevels(ctx);
  if (!nodesOf(f).empty()) {
    indexNodes(ctx, issues);
    if (!issues.empty()) return stop();
  }
  if (f.IsTask()) {
    taskValidateTaskStack(ctx, issues);
    if (!issues.empty()) return stop();
  }
  if (f.IsGraph()) {
    graphCheckHeadNode(ctx, issues);
    graphCheckConnections(ctx, issues);
  }
  if (f.IsWeb()) {
    for (auto group : {webIndexSteps, webValidateHandlers, webValidateLayout}) {
      group(ctx, issues);
      if (!issues.empty()) return stop();
    }
  }
  if (!ctx.nodeIds.empty()) checkNodeConfig(ctx, issues);
  return stop();
}

}  // namespace quelta::flowvalidator
