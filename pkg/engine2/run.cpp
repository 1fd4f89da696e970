// RunFlow: one run from its request record to its result record.

#include "pkg/engine2/run.h"

#include "pkg/engine2/engine.h"
#include "pkg/engine2/meta_keys.h"

namespace quelta::engine2 {

// Moves a request into a new engine, runs it once and reads the outcome back. A refused input
// returns an error, while a failed run still returns a result, with its error in Ran.
Result<RunResult> RunFlow(RunRequest request) {
  auto e = Create(std::move(request.Source), std::move(request.Mode));
  e->SetFacilities(std::move(request.Facilities));
  e->SetDebug(request.Debug);
  // Set ahead of SetFlow, since the flow's cached start values serve only runs without earlier
  // meta values.
  for (auto& [key, value] : request.Meta) e->SetMeta(key, std::move(value));
  e->SetOrigins(std::move(request.OriginTriggerId), std::move(request.SourceFlowId), std::move(request.OriginFlowId));
  e->SetFlow(std::move(request.Flow));
  if (auto ok = e->SetInput(std::move(request.Input)); !ok) return std::unexpected(ok.error());

  RunResult r;
  const auto started = std::chrono::steady_clock::now();
  r.Ran = e->Run();
  r.Elapsed = std::chrono::steady_clock::now() - started;
  r.Output = e->GetFlowOutput();
  r.OutputCount = e->GetOutputCount();
  r.Status = e->GetFlowStatus();
  r.StatusMessage = e->GetFlowStatusMessage();
  // Without the key, StatusHttp keeps its JSON null.
  if (const Json* http = e->GetStores().StoreMeta.Find(kMetaStatusHttp)) r.StatusHttp = *http;
  r.Input = e->GetData().Input;
  r.Stats = e->GetStats();
  r.FailedNodeId = e->GetFailedNodeId();
  r.FailedNodeError = e->GetFailedNodeError();
  return r;
}

}  // namespace quelta::engine2
