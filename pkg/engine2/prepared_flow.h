#pragma once
// A validated flow definition with the look-ups its runs need, built once and
// then shared read-only by any number of runs.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/engine2/start_meta.h"
#include "pkg/engine2/vars.h"
#include "pkg/flow/flow.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/registry/registry.h"
#include "pkg/store/store.h"
#include "pkg/utils/error.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {

// The meta-store copy last handed to one node, kept for the next runs: a run
// whose live meta store holds values the copy was made from hands the node the
// same copy (shared, read-only until the node changes it) instead of making it
// again. The copy itself is what runs compare with, so a cached flow keeps one
// map per node. Guarded by its own reader-writer lock, since the runs of one
// definition may run at once: they mostly find the copy they need, and only read.
struct MetaCopyCache {
  utils::SharedMutex Mutex;
  // The live meta values as CopyStore gives them, with node_id and node_name set.
  std::shared_ptr<const store::ValueMap> Copy GUARDED_BY(Mutex);
  std::string NodeName GUARDED_BY(Mutex);
};

// Orders (node id, port key) pairs as std::pair does, and finds them by views
// of the two texts: routing looks up a port per envelope without copying them.
struct SourcePortLess {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const std::pair<std::string, std::string>& p) { return {p.first, p.second}; }
  static View view(const View& p) { return p; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

// What node executions look up for one node of a definition, found when it is
// prepared.
struct PreparedNode {
  // The registered NodeSpec and factory of the node's type (valid while the
  // registration in Types stands, which is its life but for tests).
  const nodespec::NodeSpec* Spec = nullptr;
  const nodespec::TNodeFactoryFn* Factory = nullptr;
  // Whether the node's id is one of CachedNodes.
  bool Cached = false;
  // The meta copy cache of the node's id, or null.
  MetaCopyCache* MetaCopies = nullptr;
  // The node's configuration template, or null.
  const ConfigTemplate* Config = nullptr;
};

// An accepted definition and what the runners derive from it: levels in run
// order, the nodes of each level in position order, nodes by id, the first
// connection leaving each port, the head node and the node types that keep one
// instance per run. Immutable after PrepareFlow but for the meta caches, which
// guard themselves, so one instance may be shared between threads and
// runs; the definition itself is never reordered.
struct PreparedFlow {
  flow::TFlow Def;
  // The node types the definition was validated against, which its runs make
  // their node instances from (never null once prepared; the registry outlives
  // every run of the definition).
  const registry::Registry* Types = nullptr;
  // Task levels in ascending Order (equal orders keep definition order).
  std::vector<const flow::TaskStackLevel*> SortedLevels;
  // Nodes of each level id, in definition order then ascending StackLevelPos.
  std::unordered_map<std::string, std::vector<const flow::TNode*>> LevelNodes;
  // The first node of each id, in definition order.
  std::unordered_map<std::string, const flow::TNode*> NodesById;
  // The first connection (definition order) leaving each source node and key.
  std::map<std::pair<std::string, std::string>, const flow::TConnection*, SourcePortLess> ConnectionBySource;
  // The head node of a graph flow, or the error of GetHeadNode.
  Result<std::string> HeadNode = std::string();
  // Node ids whose type has the cache flag.
  std::unordered_set<std::string> CachedNodes;
  // The registered NodeSpec of every node type the flow uses (valid while the
  // registration in Types stands, which is its life but for tests).
  std::unordered_map<std::string, const nodespec::NodeSpec*> Specs;
  // The configuration templates of the nodes whose configuration holds
  // expressions; the others run with their configuration as written.
  std::unordered_map<const flow::TNode*, ConfigTemplate> ConfigTemplates;
  // One meta copy cache per node id (the first node of each id) whose type
  // reads the meta store.
  mutable std::unordered_map<std::string, MetaCopyCache> MetaCopies;
  // One record per node, in definition order.
  std::vector<PreparedNode> PerNode;
  // The live meta values after SetFlow, per run source and mode, for the runs
  // that set no meta value before it (engine.cpp).
  mutable StartMetaCache StartMetas;

  PreparedFlow() = default;
  PreparedFlow(const PreparedFlow&) = delete;
  PreparedFlow& operator=(const PreparedFlow&) = delete;

  const std::vector<flow::TNode>& Nodes() const;
  // The record of a node of the definition (one of Nodes(), not a copy).
  const PreparedNode& Of(const flow::TNode& node) const { return PerNode[&node - Nodes().data()]; }
  // The first node with this id, or null.
  const flow::TNode* NodeById(const std::string& id) const;
  // The nodes of a level (empty for a level without nodes).
  const std::vector<const flow::TNode*>& NodesOfLevel(const std::string& levelId) const;
  // The NodeSpec of a node type of the flow, or null.
  const nodespec::NodeSpec* SpecOf(const std::string& type) const;
  // The meta copy cache of a node id, or null for an id the flow does not have
  // or whose type does not read the meta store.
  MetaCopyCache* MetaCopiesOf(const std::string& nodeId) const;
  // The node's configuration template, or null when it holds no expressions.
  const ConfigTemplate* ConfigTemplateOf(const flow::TNode& node) const;
  // The first connection leaving node `srcId` on port `srcKey`, or null.
  const flow::TConnection* ConnectionFrom(const std::string& srcId, const std::string& srcKey) const;
};

// Validates a definition (flowvalidator) against the node types of `types`
// and builds its look-ups. A definition with issues fails with "flow
// validation failed: [<issue> <issue> ...]". Linear in the size of the
// definition.
Result<std::shared_ptr<const PreparedFlow>> PrepareFlow(flow::TFlow definition, const registry::Registry& types);

}  // namespace quelta::engine2
