// Validation of a definition and the look-ups its runs share.

#include "pkg/engine2/prepared_flow.h"

#include <algorithm>

#include "pkg/flowvalidator/validator.h"

namespace quelta::engine2 {
namespace {

// Checks a flow definition once and builds the look-up tables that its runs share, so that nodes,
// levels and connections are found by key. PrepareFlow validates first, then moves the definition
// into the shared record and points the tables into it. The accessors only read: an unknown key
// gives null or an empty list, and the two constants here let the list accessors return a
// reference even then.
const std::vector<flow::TNode> kNoNodes;
const std::vector<const flow::TNode*> kNoLevelNodes;

// "[<issue> <issue> ...]".
std::string issueList(const std::vector<flowvalidator::Issue>& issues) {
  std::string out = "[";
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += ' ';
    out += issues[i].Text;
  }
  return out + "]";
}

}  // namespace

const std::vector<flow::TNode>& PreparedFlow::Nodes() const { return Def.Nodes ? *Def.Nodes : kNoNodes; }

const flow::TNode* PreparedFlow::NodeById(const std::string& id) const {
  auto it = NodesById.find(id);
  return it == NodesById.end() ? nullptr : it->second;
}

const std::vector<const flow::TNode*>& PreparedFlow::NodesOfLevel(const std::string& levelId) const {
  auto it = LevelNodes.find(levelId);
  return it == LevelNodes.end() ? kNoLevelNodes : it->second;
}

const nodespec::NodeSpec* PreparedFlow::SpecOf(const std::string& type) const {
  auto it = Specs.find(type);
  return it == Specs.end() ? nullptr : it->second;
}

// Keyed by the node's address, so `node` must be one of Nodes() itself; a copy with the same id
// finds nothing.
const ConfigTemplate* PreparedFlow::ConfigTemplateOf(const flow::TNode& node) const {
  auto it = ConfigTemplates.find(&node);
  return it == ConfigTemplates.end() ? nullptr : &it->second;
}

MetaCopyCache* PreparedFlow::MetaCopiesOf(const std::string& nodeId) const {
  auto it = MetaCopies.find(nodeId);
  return it == MetaCopies.end() ? nullptr : &it->second;
}

const flow::TConnection* PreparedFlow::ConnectionFrom(const std::string& srcId, const std::string& srcKey) const {
  auto it = ConnectionBySource.find(SourcePortLess::View{srcId, srcKey});
  return it == ConnectionBySource.end() ? nullptr : it->second;
}

// The registry must outlive the result, which keeps its address.
Result<std::shared_ptr<const PreparedFlow>> PrepareFlow(flow::TFlow definition, const registry::Registry& types) {
  auto checked = flowvalidator::Validate(definition, types);
  if (!checked.Ok) return Fail("flow validation failed: " + issueList(checked.Issues));

  auto p = std::make_shared<PreparedFlow>();
  // Moved before any pointer is taken: the tables below hold addresses of nodes, levels and
  // connections inside p->Def, so its lists must not change afterwards.
  p->Def = std::move(definition);
  p->Types = &types;
  const auto& def = p->Def;
  for (const auto& node : p->Nodes()) {
    p->NodesById.try_emplace(node.Id, &node);
    p->LevelNodes[node.StackLevelId].push_back(&node);
    // Validation guarantees every node type is registered.
    const nodespec::NodeSpec* spec = types.FindNodeSpec(node.NodeType);
    if (!spec) continue;
    if (spec->Cache) p->CachedNodes.insert(node.Id);
    p->Specs.try_emplace(node.NodeType, spec);
  }
  // Both maps keep their entries in place as they grow, so the records may
  // point into them.
  for (const auto& node : p->Nodes()) {
    const nodespec::NodeSpec* spec = p->SpecOf(node.NodeType);
    if (spec && spec->ReadsMeta) p->MetaCopies.try_emplace(node.Id);
    if (auto t = PrepareNodeConfig(node.Config, spec)) p->ConfigTemplates.emplace(&node, std::move(*t));
    // One record per node, in the order of Nodes(). This node's meta cache and template entries
    // are made just above, because the two look-ups here would otherwise give null.
    p->PerNode.push_back({.Spec = spec,
                          .Factory = types.FindNodeFactory(node.NodeType),
                          .Cached = p->CachedNodes.contains(node.Id),
                          .MetaCopies = p->MetaCopiesOf(node.Id),
                          .Config = p->ConfigTemplateOf(node)});
  }
  // The sort is stable, so nodes with equal positions keep their definition order: positions 2, 1,
  // 1 come out as the second, third and first node.
  for (auto& [id, nodes] : p->LevelNodes) {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const flow::TNode* a, const flow::TNode* b) { return a->StackLevelPos < b->StackLevelPos; });
  }
  if (def.TaskLevels) {
    for (const auto& level : *def.TaskLevels) p->SortedLevels.push_back(&level);
    std::stable_sort(p->SortedLevels.begin(), p->SortedLevels.end(),
                     [](const flow::TaskStackLevel* a, const flow::TaskStackLevel* b) { return a->Order < b->Order; });
  }
  if (def.Connections) {
    // Only the first connection leaving a port is kept; a later one with the same source id and
    // key does not replace it.
    for (const auto& c : *def.Connections) p->ConnectionBySource.try_emplace({c.SourceId, c.SourceKey}, &c);
  }
  if (def.IsGraph()) p->HeadNode = def.GetHeadNode();
  return std::shared_ptr<const PreparedFlow>(std::move(p));
}

}  // namespace quelta::engine2
