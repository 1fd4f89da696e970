#pragma once
// The engine: one object per flow run, in task, graph or web mode. Hosts start
// runs through RunFlow (run.h); tests and tools drive an engine directly:
//
//   auto e = engine2::Create("webhook", "live");
//   e->SetFacilities(server.GetEngine2Facilities());
//   if (auto ok = e->SetFlow(def, registry::Global()); !ok) return ok.error();
//   if (auto ok = e->SetInput(input); !ok) return ok.error();
//   auto ran = e->Run();
//   data::Envelope out = e->GetFlowOutput();

#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/engine2/engine_web.h"
#include "pkg/engine2/facilities.h"
#include "pkg/engine2/prepared_flow.h"
#include "pkg/engine2/stats.h"
#include "pkg/engine2/vars.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/registry/registry.h"
#include "pkg/store/store.h"
#include "pkg/utils/error.h"

namespace quelta::engine2 {

// Deepest chain of subflows a run may start (the run itself not counted).
inline constexpr int kMaxSubflowDepth = 32;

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

namespace testing {
struct E2Internals;
}  // namespace testing

// One flow run. An engine belongs to the thread that drives it: Create,
// SetFacilities, SetFlow, SetInput, Run and the accessors are called one after
// another, never from two threads. Inside Run, the nodes of a parallel task
// level run on threads of their own; they share the run state under Lock.
// Hosts start runs through RunFlow (run.h), which drives these calls.
class E2 {
 public:
  E2(const E2&) = delete;
  E2& operator=(const E2&) = delete;

  // --- Operations for the callers that start runs ---

  // Copies the host's functions into the run.
  void SetFacilities(TEngine2Facilities facilities);

  // Validates the definition against the node types of `types` and takes it
  // (the registry must outlive the run). Fails with "flow validation failed:
  // [<issues>]" and then changes nothing.
  Result<void> SetFlow(flow::TFlow definition, const registry::Registry& types);
  // Takes an already prepared (validated) definition, which may be shared with
  // other runs; it is not validated again.
  void SetFlow(std::shared_ptr<const PreparedFlow> prepared);

  // Takes the flow input. Fails with "cannot set input without a flow" or "only
  // json inputs are currently supported", changing nothing.
  Result<void> SetInput(data::Envelope input);

  // Sets a meta value before the run (trigger and event facts).
  void SetMeta(const std::string& key, Json value);
  // Debug lines on standard output ("[e2:debug][<op>] <msg>"); off by default.
  void SetDebug(bool on) { Ctx.EnableDebug = on; }
  // The trigger and flows the run comes from (loop prevention of its events).
  void SetOrigins(std::string originTriggerId, std::string sourceFlowId, std::string originFlowId);

  // Runs the flow once. Returns the preparation's or the runner's error
  // unchanged; the status is then "error". Statistics are closed either way.
  Result<void> Run();

  // The flow's result: the user output (task and graph flows), else the last
  // flow output, else the empty default output of the mode.
  data::Envelope GetFlowOutput() const;
  // 1 when a user output is set, else the number of flow outputs.
  int64_t GetOutputCount() const;
  // The meta store's "status" ("unknown" when absent) and "status_message".
  std::string GetFlowStatus() const;
  std::string GetFlowStatusMessage() const;

  // The run's state, read-only, once the run has ended.
  const TEngineContext& GetContext() const { return Ctx; }
  const TEngineStores& GetStores() const { return Stores; }
  const TEngineData& GetData() const { return Data; }
  const TEngineStats& GetStats() const { return Stats; }

  // Runs another flow in a child engine on this thread and returns its output.
  // The child's output comes with "subflow error"; every other error with the
  // default result, an empty object of origin "node".
  nodespec::TSubFlowResult RunSubFlow(const std::string& flowId, const data::Envelope& input, bool inject,
                                      bool readBack, bool deepTrace);

 private:
  E2(std::string runSource, std::string runMode);
  friend std::unique_ptr<E2> Create(std::string runSource, std::string runMode);
  friend struct testing::E2Internals;

  TEngineContext Ctx;
  // The accepted definition and its look-ups; null until SetFlow succeeds.
  std::shared_ptr<const PreparedFlow> Prepared;
  TEngine2Facilities Facilities;
  TEngineStats Stats;
  // Graph flows: one instance per node id for node types with the cache flag.
  std::unordered_map<std::string, std::shared_ptr<nodespec::INode>> NodeCache;
  TEngineStores Stores;
  TEngineData Data;
  bool HasFlow = false;
  UiState UiState_;
  // Guards the live stores, the statistics, the outputs, the user output and
  // the meta value "node_errors" while nodes may run. No lock is held while a
  // node runs, a facility is called or a child engine runs.
  mutable std::shared_mutex Lock;
  // How many subflow engines stand above this one (0 for a run started by the
  // host).
  int SubflowDepth = 0;

  const flow::TFlow& Flow() const { return Prepared->Def; }
  data::Envelope GetDefaultOutput() const;
  bool HasFlowInput() const { return Data.Input != nullptr; }
  // Writes "[e2:debug][<op padded to 25>] <msg>" to standard output when debug
  // is on.
  void debug(std::string_view op, std::string_view msg) const;
  bool debugOn() const { return Ctx.EnableDebug; }
  // A receiver of debug lines for operation `op` (a literal), or an empty one
  // when debug is off, so that callees build no debug texts.
  DebugFn debugFn(std::string_view op) const;

  // Runs one node with `input`: its metadata is stamped in place, its data and
  // raw text pass to the node (`input` keeps neither). `level` is the task
  // level of the node, or null outside task flows. The emitted envelopes are
  // appended to `outputs`, also when the node fails. A failure is "    failed:
  // <node>: ! <error>"; only after success are the node's stores copied back.
  Result<void> runNode(const flow::TNode& node, data::Envelope& input, const flow::TaskStackLevel* level,
                       std::vector<data::Envelope>& outputs);

  // The meta copy of a node execution (node_id and node_name set), taken under
  // the read lock; made once per node and live meta values and shared. An
  // empty store for a node whose type does not read the meta store.
  store::Store nodeMetaCopy(const flow::TNode& node) const;
  // The engine side of one node execution: store copies and facility functions.
  nodespec::TEngineContext GetEngineContext(const flow::TNode& node);

  Result<std::string> CreateScheduleRequest(nodespec::TScheduleRequest request);
  Result<events::TEvent> CreateEventRequest(events::TEvent event);

  // Graph runner.
  Result<void> graphRun();
  Result<void> graphRoute(data::Envelope envelope);
  void graphAddRouted(const data::Envelope& envelope);
  // With `traceLater`, the copy meant for the trace sink is appended there
  // instead, so that a caller holding Lock can call the sink after releasing it.
  void graphAddOutput(const data::Envelope& envelope, std::vector<data::Envelope>* traceLater = nullptr);
  int64_t graphGetRoutingLimit() const { return Flow().CountConnections() + 20; }

  // Task runner.
  Result<void> runTask();
  // Web runner: one page request (engine_web.cpp).
  Result<void> runWeb();
  Result<void> webHookPreprocessInput();
  Result<std::string> getNewSessionIdentifier();
  Result<void> webLoadSessionData();
  Result<void> webSaveSessionData();
  Result<void> webRoute();
  bool webCheckRequiredBlocks() const;
  Result<void> webHookRunModeHandlers(std::string_view mode);
  // Whether the chain goes on after the handler, or the handler's failure.
  Result<bool> webHookRunHandler(const flow::Handler& handler);
  Result<void> webRunNode(const flow::TNode& node);
  Result<void> webInitializeCurrentStep(int attempts);
  void webHookAfterServe();
  Result<void> webHookBeforeEnvelopeEgress(data::Envelope& envelope);
  std::string webSessionKey() const;

  void hookStoreInit();
  void hookAfterStoreInit();
  void hookAfterFlowSet();
  Result<void> hookBeforeRun();
  Result<void> populateVars();
  void hookAfterRun();
  Result<void> runMode();

  Result<void> graphRunInternal();
  Result<void> taskRunLevel(const flow::TaskStackLevel& level);
  Result<void> taskRunNodeSync(const flow::TaskStackLevel& level, const flow::TNode& node);
  Result<void> taskRunParallel(const flow::TaskStackLevel& level, const std::vector<const flow::TNode*>& nodes);
  data::Envelope taskGetNodeInput(const flow::TNode& node) const;
  std::shared_ptr<nodespec::INode> nodeInstance(const flow::TNode& node, Result<void>& err);
  // RunSubFlow; `readDone` tells whether the child's data store was read back.
  nodespec::TSubFlowResult runSubFlow(const std::string& flowId, const data::Envelope& input, bool inject,
                                      bool readBack, bool deepTrace, bool& readDone);
};

// A new engine for a run source and run mode, with its five stores, the empty
// flow input and the meta keys of creation. Never fails.
std::unique_ptr<E2> Create(std::string runSource, std::string runMode);

// A deep copy of an envelope through its JSON form (no raw text kept; numbers
// become doubles). Fails when the data has no JSON form.
Result<data::Envelope> DeepCopy(const data::Envelope& envelope);

}  // namespace quelta::engine2
