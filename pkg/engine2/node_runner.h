#pragma once
// The one road every node execution takes, whichever runner starts it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/engine2/run_state.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::engine2 {

// The parts of a node execution in which the runners differ, fixed per
// runner. A plain value.
struct NodeRunStyle {
  // Graph: the destination that routing put on the input stays; otherwise the
  // node's own id and "in" are stamped on it.
  bool KeepRoutedDestination = false;
  // Task and web: the stamped input goes to the trace sink.
  bool TraceInput = false;
  // Graph: every input counts as a node input; otherwise only a default one.
  bool CountEveryInput = false;
  // Task: outputs carry the node's stack position (and the level's order).
  bool StampStackPosition = false;
  const flow::TaskStackLevel* Level = nullptr;
  // Web: outputs are marked internal, and the page stores are copied back.
  bool WebPage = false;
  // Graph: node types with the cache flag keep one instance per run.
  bool UseNodeCache = false;
};

// Runs another flow for a node: (flow id, input, inject, read back, deep
// trace, set when the child's data store was read back).
using SubflowFn = std::function<nodespec::TSubFlowResult(const std::string&, const data::Envelope&, bool, bool,
                                                         bool, bool&)>;

// Runs single nodes over a run state. Shares the run state's rules: Run may
// be called from the threads of a parallel level at once; it takes the run
// state's Lock itself, and never while the node runs or a facility is called.
class NodeRunner {
 public:
  NodeRunner(RunState& state, SubflowFn subflow) : state_(state), subflow_(std::move(subflow)) {}

  // Runs `node`, one of the nodes of the run's prepared definition, with
  // `input`, which is stamped and passed on to the node (a node input is made
  // for one execution). The emitted envelopes are appended to `outputs`, also
  // when the node fails. A failure is "    failed: <node>:
  // ! <error>"; only after success are the node's stores copied back.
  Result<void> Run(const flow::TNode& node, data::Envelope&& input, const NodeRunStyle& style,
                   std::vector<data::Envelope>& outputs);

 private:
  // The node's instance: the run's cached one, a new one (kept when cached),
  // or null with the registry's error in `err`.
  std::shared_ptr<nodespec::INode> instanceOf(const flow::TNode& node, const NodeRunStyle& style, Error& err);
  // What one node execution works on besides its input and configuration: its
  // copies of the five live stores, and whether its subflow read the child's
  // data store back. One block, which the store pointers of the node's context
  // share.
  struct Execution {
    Execution(store::Store meta, const TEngineStores& live);
    store::Store Meta, Vars, Data, Web, Brand;
    bool ReadBack = false;
  };
  // The execution block, its stores lent to `ctx`. Called with Lock held.
  std::shared_ptr<Execution> copyStores(const flow::TNode& node, nodespec::TEngineContext& ctx) const
      REQUIRES_SHARED(state_.Lock);
  // The meta copy of a node execution (node_id and node_name set); made once
  // per node and live meta values and shared. An empty store for a node whose
  // type does not read the meta store. Called with Lock held.
  store::Store metaCopy(const flow::TNode& node) const REQUIRES_SHARED(state_.Lock);
  // The facility functions lent to the node; `readBack` (in the execution
  // block, which the node's store pointers keep) is set when the node's
  // subflow read the child's data store back.
  void lendFacilities(nodespec::TEngineContext& ctx, bool* readBack);
  // Where the envelopes one node execution emits go.
  struct Emission {
    const flow::TNode& Node;
    const NodeRunStyle& Style;
    std::chrono::steady_clock::time_point Start;
    std::vector<data::Envelope>& Outputs;
  };
  // The context of one execution of `node` on `input`: counts the input, makes
  // the execution block (into `exec`), lends the stores and facilities, and
  // substitutes the configuration's expressions. Takes Lock itself.
  nodespec::TNodeRunContext context(const flow::TNode& node, data::Envelope&& input, const NodeRunStyle& style,
                                    const Emission& emission, std::shared_ptr<Execution>& exec);
  // What an emitted envelope becomes: stamped, counted, appended to the outputs.
  void emit(const Emission& to, const std::string& key, data::Envelope&& out);

  RunState& state_;
  SubflowFn subflow_;
};

}  // namespace quelta::engine2
