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

#include <memory>
#include <string>
#include <string_view>

#include "pkg/data/data.h"
#include "pkg/engine2/engine_web.h"
#include "pkg/engine2/facilities.h"
#include "pkg/engine2/node_runner.h"
#include "pkg/engine2/prepared_flow.h"
#include "pkg/engine2/run_state.h"
#include "pkg/engine2/runner.h"
#include "pkg/engine2/stats.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/error.h"

namespace quelta::engine2 {

// Deepest chain of subflows a run may start (the run itself not counted).
inline constexpr int kMaxSubflowDepth = 32;

namespace testing {
struct E2Internals;
}  // namespace testing

// One flow run. An engine belongs to the thread that drives it: Create,
// SetFacilities, SetFlow, SetInput, Run and the accessors are called one after
// another, never from two threads. SetFlow picks the runner of the flow's mode
// (task_runner.h, graph_runner.h, web_runner.h), which Run then plays over the
// run state (run_state.h); inside Run, the nodes of a parallel task level run
// on threads of their own and share the run state under its lock. Hosts start
// runs through RunFlow (run.h), which drives these calls.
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
  void SetDebug(bool on) { State.Ctx.EnableDebug = on; }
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

  // The run's state, read-only, once the run has ended (no node thread is left
  // then, so the references need no lock; the analysis cannot see that).
  const TEngineContext& GetContext() const { return State.Ctx; }
  const TEngineStores& GetStores() const NO_THREAD_SAFETY_ANALYSIS { return State.Stores; }
  const TEngineData& GetData() const NO_THREAD_SAFETY_ANALYSIS { return State.Data; }
  const TEngineStats& GetStats() const NO_THREAD_SAFETY_ANALYSIS { return State.Stats; }
  // The id of the first node whose run failed; empty when none did.
  const std::string& GetFailedNodeId() const NO_THREAD_SAFETY_ANALYSIS { return State.FailedNodeId; }
  // That node's own error text; empty when none failed.
  const std::string& GetFailedNodeError() const NO_THREAD_SAFETY_ANALYSIS { return State.FailedNodeError; }

  // Runs another flow in a child engine on this thread and returns its output.
  // The child's output comes with "subflow error"; every other error with the
  // default result, an empty object of origin "node".
  nodespec::TSubFlowResult RunSubFlow(const std::string& flowId, const data::Envelope& input, bool inject,
                                      bool readBack, bool deepTrace);

 private:
  E2(std::string runSource, std::string runMode);
  friend std::unique_ptr<E2> Create(std::string runSource, std::string runMode);
  friend struct testing::E2Internals;

  // Identity, definition, stores, data and statistics, shared with the runner.
  RunState State;
  NodeRunner Nodes;
  // The runner of the flow's mode, made when the flow is set; null before.
  std::unique_ptr<Runner> ModeRunner;
  bool HasFlow = false;
  // The meta values of creation, which the meta store reads until a value is
  // set: a run that set none takes its flow's shared starting values.
  std::shared_ptr<const store::ValueMap> CreatedMeta;

  const flow::TFlow& Flow() const { return State.Flow(); }

  void hookStoreInit();
  void hookAfterStoreInit();
  void hookAfterFlowSet();
  Result<void> hookBeforeRun();
  Result<void> populateVars();
  void hookAfterRun();
  // Sets the meta store's status to "error".
  void setStatusError();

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
