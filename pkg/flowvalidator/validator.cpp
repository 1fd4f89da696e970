// The task and graph rules of a definition, then each node's configuration.
// The order of the checks decides which problem the user sees first, so it is
// kept exactly; most groups stop at their first issue.

#include "pkg/flowvalidator/validator.h"

#include <algorithm>
#include <unordered_set>

#include "pkg/flowvalidator/context.h"

namespace quelta::flowvalidator {
namespace {

// Checks a flow definition from its mode down to each node's configuration and returns the
// problems found. One context is filled along the way and read by later checks: levels are indexed
// first, node indexing looks them up and records specs and counts, and the stack, graph, web and
// configuration checks rely on those records. Helpers append to a shared issue list, and Validate
// stops once that list is no longer empty, except in graph mode, where graph issues and a
// configuration issue can come back together.
const std::vector<flow::TNode> kNoNodes;
const std::vector<flow::TaskStackLevel> kNoLevels;
const std::vector<flow::TConnection> kNoConnections;

// An absent list reads as an empty one. The reference leads into the flow or to a constant that
// outlives every call, so callers loop without a copy or a null test.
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
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    if (v.Key.empty()) {
      issues.push_back(FlowIssue("Variable #" + std::to_string(i) + " requires a key"));
      return;
    }
    // The full key is compared, not the shortened one shown: two different keys that share their
    // first 30 bytes are no duplicates.
    if (keys.contains(v.Key)) {
      issues.push_back(FlowIssue("Variable '" + shownKey(v.Key) + "' has a duplicate key"));
      return;
    }
    if (auto ok = v.Validate(); !ok) {
      issues.push_back(FlowIssue("Variable '" + shownKey(v.Key) + "' is invalid: " + ok.error().message));
      return;
    }
    keys.insert(v.Key);
  }
}

// Has to run before the nodes are indexed, since they look their level up here. The stored
// pointers lead into the flow's own level list, which must not change while the context is in use.
void taskIndexStackLevels(validationContext& ctx) {
  for (const auto& level : levelsOf(ctx.flow)) {
    ctx.levelsById[level.Id] = &level;
    // The zero entry makes a level without nodes known. Two levels with one id share an entry,
    // which leaves the map smaller than the level list (1 < 2), and taskValidateTaskStack reports
    // that difference.
    ctx.levelNodeCounts[level.Id] = 0;
  }
}

int64_t taskCountStackLevelNodes(const validationContext& ctx, const std::string& levelId) {
  auto it = ctx.levelNodeCounts.find(levelId);
  return it == ctx.levelNodeCounts.end() ? 0 : it->second;
}

// Records a spec and a zero incoming count for each node, and for task flows the number of nodes
// per level. The first problem returns from the whole function, so the records are complete only
// if no issue was added.
void indexNodes(validationContext& ctx, Issues& issues) {
  const auto& mode = ctx.flow.Mode;
  for (const auto& node : nodesOf(ctx.flow)) {
    auto fail = [&](std::string text) { issues.push_back(IssueAt(std::move(text), TargetKind::kNode, node.Id)); };
    if (node.Name.empty()) return fail("Node requires a name");
    if (node.Name.size() > 100) return fail("A node name may not exceed 100 characters");
    const nodespec::NodeSpec* spec = ctx.types.FindNodeSpec(node.NodeType);
    if (!spec) return fail("unrecognized node type: " + node.NodeType);
    if (mode == flow::kModeTask && !spec->ModeTask) {
      return fail("Task flows do not supprot node type " + node.NodeType + " (node " + node.Name + ")");
    }
    if (mode == flow::kModeGraph && !spec->ModeGraph) {
      return fail("Graph flows do not supprot node type " + node.NodeType + " (node " + node.Name + ")");
    }
    if (mode == flow::kModeWeb && !spec->ModeWeb) {
      return fail("Web flows do not supprot node type " + node.NodeType + " (node " + node.Name + ")");
    }
    if (mode == flow::kModeTask) {
      if (node.StackLevelId.empty()) return fail("Node " + node.Name + " must be assocaited with a stack level");
      if (node.StackLevelPos < 1) return fail("Node " + node.Name + " requires non-zero stack level position");
      auto level = ctx.levelsById.find(node.StackLevelId);
      if (level == ctx.levelsById.end()) {
        return fail("Node " + node.Name + " references a non-existent stack level " + node.StackLevelId);
      }
      // insert gives false in second when the position is already taken. Positions are kept per
      // level, so position 1 on L1 and position 1 on L2 do not clash.
      if (!ctx.levelPositions[node.StackLevelId].insert(node.StackLevelPos).second) {
        issues.push_back(IssueAt("Stack level " + level->second->Name + " has duplicate node position " +
                                     std::to_string(node.StackLevelPos) + ". Try reorder the nodes",
                                 TargetKind::kLevel, node.StackLevelId));
        return;
      }
      ctx.levelNodeCounts[node.StackLevelId] += 1;
    }
    ctx.nodeSpecs.insert_or_assign(node.Id, spec);
    // graphCheckHeadNode counts the entries that remain 0, so a node that no connection enters
    // needs this entry to be seen as a head.
    ctx.incomingCounts[node.Id] = 0;
  }
}

bool isScriptType(const std::string& type) { return type == "javascript" || type == "javascript-condition"; }

// Needs the counts left by taskIndexStackLevels and indexNodes. Levels are judged in list order,
// and the first issue hides those of later levels.
void taskValidateTaskStack(validationContext& ctx, Issues& issues) {
  const auto& levels = levelsOf(ctx.flow);
  if (ctx.levelNodeCounts.size() < levels.size()) {
    issues.push_back(FlowIssue("! The flow validator is missing some stack level node counts"));
    return;
  }
  std::unordered_set<std::string> withScripts;
  for (const auto& node : nodesOf(ctx.flow)) {
    if (isScriptType(node.NodeType)) withScripts.insert(node.StackLevelId);
  }
  std::unordered_set<int64_t> orders;
  for (const auto& level : levels) {
    // The level's id names it even where the text shows its name.
    auto fail = [&](std::string text) { issues.push_back(IssueAt(std::move(text), TargetKind::kLevel, level.Id)); };
    if (orders.contains(level.Order)) return fail("Stack level " + level.Name + " has a duplicate order");
    if (level.Name.empty()) return fail("Stack level " + level.Id + " requires a name");
    if (level.Description.size() > 255) {
      return fail("Stack level " + level.Id + "'s description is too long (max 255 chars)");
    }
    if (level.Id.empty()) return fail("Stack level " + level.Name + " requires an ID");
    if (level.Order < 1) return fail("Stack level " + level.Name + " requires a non-zero order");
    int64_t count = taskCountStackLevelNodes(ctx, level.Id);
    if (count < 1) return fail("Stack level " + level.Name + " contains no nodes");
    // A count of 0 was refused above, so this catches exactly one node. A parallel level thus
    // holds 2 to 7 nodes, another level 1 to 7.
    if (level.Parallel && count < 2) return fail("Stack level " + level.Name + " is parallel, but contains one node");
    if (count > 7) return fail("Stack level " + level.Name + " must contain 7 or less nodes");
    if (level.Parallel && withScripts.contains(level.Id)) {
      return fail("Stack level " + level.Name + " is parallel, and cannot contain Javascript nodes");
    }
    orders.insert(level.Order);
  }
}

// Expects each node's count to start at 0. With nodes a and b and a connection from a to b, the
// counts become a = 0 and b = 1, which is one head; without the connection both stay 0 and the
// issue says 2 found.
void graphCheckHeadNode(validationContext& ctx, Issues& issues) {
  // A destination that is no node gets a new entry of at least 1 here, so it never counts as a
  // head; graphCheckSingleConnection reports it.
  for (const auto& c : connectionsOf(ctx.flow)) ctx.incomingCounts[c.DestId] += 1;
  ctx.headCount = std::count_if(ctx.incomingCounts.begin(), ctx.incomingCounts.end(),
                                [](const auto& entry) { return entry.second == 0; });
  if (ctx.headCount != 1) {
    issues.push_back(
        FlowIssue("Only one node must have no input connections (" + std::to_string(ctx.headCount) + " found)"));
  }
}

// The attachment point `key` of the type registered for node `nodeId`, or null.
const nodespec::TAttachmentPoint* attachmentOf(const validationContext& ctx, const std::string& nodeId,
                                               const std::string& key) {
  // Null stands for an unknown node as well as an unknown key. The callers test the node first, so
  // for them it means the key. The pointer leads into the registered spec and is not owned.
  auto spec = ctx.nodeSpecs.find(nodeId);
  if (spec == ctx.nodeSpecs.end()) return nullptr;
  auto point = spec->second->Attachments.find(key);
  return point == spec->second->Attachments.end() ? nullptr : &point->second;
}

// A connection's issue names the node whose end is wrong, unless that node
// does not exist.
void graphCheckSingleConnection(const validationContext& ctx, const flow::TConnection& c, Issues& issues) {
  // The source end is checked before the destination, each for its node, its attachment point and
  // the point's direction. At most one issue is added.
  const std::string prefix = "connection " + c.Id + ": ";
  auto atSource = [&](std::string text) {
    issues.push_back(IssueAt(prefix + std::move(text), TargetKind::kNode, c.SourceId));
  };
  auto atDestination = [&](std::string text) {
    issues.push_back(IssueAt(prefix + std::move(text), TargetKind::kNode, c.DestId));
  };
  if (!ctx.hasNode(c.SourceId)) {
    issues.push_back(FlowIssue(prefix + "source node " + c.SourceId + " does not exist"));
    return;
  }
  const auto* src = attachmentOf(ctx, c.SourceId, c.SourceKey);
  if (!src) return atSource("source node " + c.SourceId + " does not have an connection point " + c.SourceKey);
  if (src->Type != "out") {
    return atSource("source node " + c.SourceId + " has outoing attachment point " + c.SourceKey +
                    " which is connected in wrong direction");
  }
  if (!ctx.hasNode(c.DestId)) {
    issues.push_back(FlowIssue(prefix + "destination node " + c.DestId + " does not exist"));
    return;
  }
  const auto* dst = attachmentOf(ctx, c.DestId, c.DestKey);
  if (!dst) return atDestination("destination node " + c.DestId + " does not have a connection point " + c.DestKey);
  if (dst->Type != "in") {
    atDestination("destination node " + c.DestId + " has incoming attachment point " + c.DestKey +
                  " which is connected in wrong direction");
  }
}

void graphCheckConnections(validationContext& ctx, Issues& issues) {
  for (const auto& c : connectionsOf(ctx.flow)) {
    graphCheckSingleConnection(ctx, c, issues);
    // The list may already hold the head-count issue. The loop then ends after the first
    // connection, whether or not that connection passed.
    if (!issues.empty()) return;
  }
}

void checkNodeConfig(validationContext& ctx, Issues& issues) {
  // False in a graph flow, where the input fields are not looked at.
  const bool inputRules = ctx.flow.IsTask() || ctx.flow.IsWeb();
  for (const auto& node : nodesOf(ctx.flow)) {
    auto fail = [&](std::string text) { issues.push_back(IssueAt(std::move(text), TargetKind::kNode, node.Id)); };
    if (inputRules && !node.InputNodeId.empty()) {
      if (!ctx.hasNode(node.InputNodeId)) return fail("Node " + node.Name + " requires input from a non-existent node");
      if (node.InputNodeId == node.Id) return fail("Node " + node.Name + " may not get input from itself");
      if (node.InputFlow) return fail("Node " + node.Name + " cannot get input from both the flow and a node");
    }
    // Every node was indexed (indexing stops validation at its first issue),
    // so its spec is at hand.
    const nodespec::NodeSpec& spec = *ctx.nodeSpecs.at(node.Id);
    auto instance = ctx.types.GetNodeInstance(spec.Type);
    if (!instance) return fail("Failed to validate node '" + node.Name + "' (type '" + spec.Name + "')");
    if (auto ok = (*instance)->CheckConfig(nodespec::TNodeConfig(node.Config)); !ok) {
      return fail("Node configuration problem on node '" + node.Name + "' ('" + spec.Name +
                  "'): " + ok.error().message);
    }
  }
}

}  // namespace

ValidationResult Validate(const flow::TFlow& f, const registry::Registry& types) {
  Issues issues;
  // Elements of a braced list are evaluated from left to right, so Ok is read before the list is
  // moved out. The list must not be used after that, which is why each call of stop is returned at
  // once.
  auto stop = [&issues] { return ValidationResult{issues.empty(), std::move(issues)}; };
  auto stopWith = [&](std::string text) {
    issues.push_back(FlowIssue(std::move(text)));
    return stop();
  };

  if (f.Mode != flow::kModeTask && f.Mode != flow::kModeGraph && f.Mode != flow::kModeWeb) {
    return stopWith("invalid flow mode: '" + f.Mode + "'");
  }
  if (f.Id.empty()) return stopWith("Flow ID is missing");
  if (f.Name.empty()) return stopWith("Flow name is missing");
  if (f.Variables && !f.Variables->empty()) {
    checkVariables(f, issues);
    if (!issues.empty()) return stop();
  }
  if ((f.IsTask() || f.IsGraph()) && nodesOf(f).empty()) return stopWith("Flows require at least 1 node");
  if (f.IsTask() && levelsOf(f).empty()) return stopWith("Task flow requires at least 1 stack level is required");
  if (f.IsWeb() && (!f.Steps || f.Steps->empty())) return stopWith("Web flow requires at least 1 step");

  validationContext ctx{.flow = f, .types = types};
  if (f.IsTask()) taskIndexStackLevels(ctx);
  if (!nodesOf(f).empty()) {
    indexNodes(ctx, issues);
    if (!issues.empty()) return stop();
  }
  if (f.IsTask()) {
    taskValidateTaskStack(ctx, issues);
    if (!issues.empty()) return stop();
  }
  // There is no early return here: a head issue, a connection issue and a configuration issue can
  // all be reported, three at most.
  if (f.IsGraph()) {
    graphCheckHeadNode(ctx, issues);
    graphCheckConnections(ctx, issues);
  }
  if (f.IsWeb()) {
    // The order matters: handlers refer to steps by id, and webIndexSteps fills the index they are
    // looked up in. Their references to nodes rely on indexNodes above.
    for (auto group : {webIndexSteps, webValidateHandlers, webValidateLayout}) {
      group(ctx, issues);
      if (!issues.empty()) return stop();
    }
  }
  if (!ctx.nodeSpecs.empty()) checkNodeConfig(ctx, issues);
  return stop();
}

}  // namespace quelta::flowvalidator
