#pragma once
// The state of one flow run, shared by the engine that owns it, its runner and
// the node executions the runner starts.

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/engine2/facilities.h"
#include "pkg/engine2/prepared_flow.h"
#include "pkg/engine2/stats.h"
#include "pkg/engine2/vars.h"
#include "pkg/engine2/vm.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/store/store.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {

// The five live stores of a run.
struct TEngineStores {
  store::Store StoreMeta;
  store::Store StoreVars;
  store::Store StoreData;
  store::Store StoreWeb;
  store::Store StoreBrand;
};

// Flow input, run queue, flow outputs and the user output of a run.
struct TEngineData {
  std::shared_ptr<data::Envelope> Input;
  std::deque<data::Envelope> RunQueue;
  std::vector<data::Envelope> Outputs;
  std::shared_ptr<data::Envelope> UserOutput;
};

// One run's identity, definition, host functions, stores, data and
// statistics. Owned by one engine and driven by the thread that drives it;
// the nodes of a parallel task level run on threads of their own, so Lock
// guards the live stores, the statistics, the run's data (flow input, run
// queue, flow outputs, user output) and the first failed node, and the driving
// thread takes it too (uncontended while no node runs). No lock is held while
// a node runs, a facility is called or a child engine runs. Everything else
// (identity, definition, facilities, node cache) is written only while no node
// runs.
struct RunState {
  TEngineContext Ctx;
  // The accepted definition and its look-ups; null until a flow is set.
  std::shared_ptr<const PreparedFlow> Prepared;
  TEngine2Facilities Facilities;
  TEngineStats Stats GUARDED_BY(Lock);
  TEngineStores Stores GUARDED_BY(Lock);
  TEngineData Data GUARDED_BY(Lock);
  // Graph flows: one instance per node id for node types with the cache flag.
  std::unordered_map<std::string, std::shared_ptr<nodespec::INode>> NodeCache;
  // How many subflow engines stand above this run (0 for a run started by the
  // host).
  int SubflowDepth = 0;
  // The first node whose run failed and that node's own error text, without the
  // engine's wrapping; empty while none has.
  std::string FailedNodeId GUARDED_BY(Lock);
  std::string FailedNodeError GUARDED_BY(Lock);
  mutable utils::SharedMutex Lock;

  const flow::TFlow& Flow() const { return Prepared->Def; }
  // The live stores, for the expression and condition evaluators (which take
  // Lock themselves).
  RunStores Live() NO_THREAD_SAFETY_ANALYSIS;
  // What a task-level or web-handler condition sees: the live stores, the
  // first flow output and the flow input.
  ConditionContext Condition() EXCLUDES(Lock);

  // Appends a deep copy of each of `outputs` to the flow outputs under Lock,
  // then hands the copies to the trace sink without it.
  void AddOutputsLocked(std::span<const data::Envelope> outputs) EXCLUDES(Lock);
  // The input of a task or web node: the flow input, else the first flow
  // output of its input node, else an empty default input. Reads the flow
  // outputs.
  data::Envelope NodeInput(const flow::TNode& node) const REQUIRES_SHARED(Lock);

  bool debugOn() const { return Ctx.EnableDebug; }
  // Writes "[e2:debug][<op padded to 25>] <msg>" to standard output when debug
  // is on.
  void debug(std::string_view op, std::string_view msg) const;
  // A receiver of debug lines for operation `op` (a literal), or an empty one
  // when debug is off, so that callees build no debug texts.
  DebugFn debugFn(std::string_view op) const;
};

}  // namespace quelta::engine2
