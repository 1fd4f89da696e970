/*
 * Takes one trigger run from flow lookup to result event, in stages that each need the one before:
 * fetch the definition, validate it, make the input, run the engine, then count, record and
 * describe the outcome. A stage that keeps the run from starting leaves through one shared failure
 * path, which raises the failed event and may switch the trigger off. A flow that started and then
 * failed is not such a case: it returns a filled result carrying the error. `run` is owned here
 * and its members are moved out along the way.
 */
#include "pkg/server/runtime/trigger_run.h"

#include "pkg/engine2/run.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/utils/log.h"

namespace quelta::server {

std::optional<TriggerRunDone> RunTriggerFlow(StoreCache& store, EventBus& bus,
                                             const engine2::TEngine2Facilities& facilities, const std::string& flowId,
                                             TriggerRun run) {
  // Moves FailedExtra out of `run`, so it may be called once per run; each use returns at once.
  // `what` goes to the log, while the longer `reason` goes to both the event and Disable.
  auto failed = [&](std::string_view what, const Error& err, const std::string& reason, bool disable) {
    log::Debug(run.LogPrefix + " " + std::string(what),
               {log::Err(err), {run.LogIdName, run.LogId}, {run.LogTagName, run.LogTag}});
    PushTriggerFailed(bus, run.Kind, run.Subject, Error{reason}, std::move(run.FailedExtra));
    if (disable && run.Disable) run.Disable(reason);
    return std::nullopt;
  };

  auto def = store.GetFlowDef("live", flowId);
  // Does not switch the trigger off: a failed fetch may be a passing database error, and the next
  // run can succeed.
  if (!def) return failed("failed to fetch flow", def.error(), "failed to fetch target flow: " + def.error().message, false);
  auto prepared = (*def)->Prepared();
  if (!prepared) {
    return failed("flow validation failed", prepared.error(), "flow validation failed: " + prepared.error().message,
                  true);
  }
  auto input = run.Input();
  if (!input) {
    return failed("failed to prepare input data", input.error(),
                  "failed to prepare input data: " + input.error().message, run.DisableOnBadInput);
  }

  TriggerRunDone done;
  done.StartedAt = bus.Now();
  // Built before the engine call, which moves the prepared flow away. Without a history there is
  // no trace.
  auto trace = run.History ? StartRunTrace(*prepared) : nullptr;
  auto ran = engine2::RunFlow({.Source = run.Source,
                               .Mode = "live",
                               .Flow = std::move(*prepared),
                               .Input = std::move(*input),
                               .Meta = std::move(run.Meta),
                               .OriginTriggerId = std::move(run.OriginTriggerId),
                               .SourceFlowId = std::move(run.SourceFlowId),
                               .OriginFlowId = std::move(run.OriginFlowId),
                               .Facilities = WithRunTrace(facilities, trace)});
  // Source is copied into the engine call rather than moved because it is needed again here.
  CountFlowRun(run.Source, ran);
  // Recorded before the check of `ran`, so a run whose input the flow rejected enters the history
  // too.
  if (run.History) {
    run.History->Record(MakeRunRecord(
        **def, RunFacts{.Source = run.Kind, .TriggerId = run.HistoryTriggerId, .EventId = run.HistoryEventId, .StartedAt = done.StartedAt},
        ran, trace));
  }
  if (!ran) {
    return failed("flow rejected input data", ran.error(), "flow rejected input data: " + ran.error().message,
                  run.DisableOnBadInput);
  }
  done.DurationMs = RunDurationMs(ran->Elapsed);
  // Two levels of result: `ran` says whether the flow accepted its input, `ran->Ran` whether the
  // execution succeeded. An execution error "timeout" gives "execution failed: timeout".
  done.LastRunError = ran->Ran ? "" : "execution failed: " + ran->Ran.error().message;

  const flow::TFlow& flowDef = (*def)->Def();
  if (!ran->Ran) {
    log::Debug(run.LogPrefix + " flow:error", {log::Err(ran->Ran.error()), {run.LogIdName, run.LogId},
                                               {run.LogTagName, run.LogTag}, {"flow_name", flowDef.Name},
                                               {"runMs", done.DurationMs}});
  } else {
    log::Debug(run.LogPrefix + " flow:ok", {{run.LogIdName, run.LogId}, {run.LogTagName, run.LogTag},
                                            {"flow_name", flowDef.Name}, {"runMs", done.DurationMs}});
  }
  done.ResultData = RunResultData(flowDef.Id, flowDef.Name, done.DurationMs, ran->Status, ran->StatusMessage);
  // Insert leaves existing keys alone, so an extra member cannot replace one the run has set.
  done.ResultData.insert(run.ResultExtra.begin(), run.ResultExtra.end());
  done.ResultType =
      SettleRunResult(done.ResultData, ran->Ran, run.Kind, run.DisableOkEvents, run.DisableErrorEvents);
  return done;
}

}  // namespace quelta::server
