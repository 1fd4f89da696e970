#pragma once
// One run of a trigger's flow, shared by event and schedule triggers: the flow
// fetched through the cache, the input made, the run through the engine's one
// call, the failures that keep a run from starting reported (and the trigger
// switched off where they will not heal), the result event decided.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/engine2/facilities.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/run_history.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::server {

// What differs between the two kinds of trigger run.
struct TriggerRun {
  std::string Kind;       // "event" or "schedule": the kind in "trigger.<kind>.*"
  std::string Source;     // the run source: "event" or "scheduler"
  std::string LogPrefix;  // "[events:trigger]" or "[scheduler:trigger]"
  // The trigger in log lines: two name/value pairs.
  std::string LogIdName, LogId, LogTagName, LogTag;
  TriggerSubject Subject;
  // Members the "trigger.<kind>.failed" event carries besides the trigger's.
  Json::object_t FailedExtra;
  // Meta values and origins of the run.
  std::vector<std::pair<std::string, Json>> Meta;
  std::string OriginTriggerId, SourceFlowId, OriginFlowId;
  // The flow input, made once the flow is known to be valid.
  std::function<Result<data::Envelope>()> Input;
  // Whether an input that cannot be made or is refused switches the trigger off
  // (schedule triggers: their input never changes).
  bool DisableOnBadInput = false;
  // Switches the trigger off with a reason (a definition that fails validation
  // always does).
  std::function<void(const std::string& reason)> Disable;
  // The result event: members beside the run's, and which results raise none.
  Json::object_t ResultExtra;
  bool DisableOkEvents = false;
  bool DisableErrorEvents = false;
  // Where the run is recorded (none: not recorded), under the source Kind, with
  // the trigger and the event it ran for.
  RunHistory* History = nullptr;
  std::optional<std::string> HistoryTriggerId, HistoryEventId;
};

// A run that started.
struct TriggerRunDone {
  utils::TimePoint StartedAt;
  double DurationMs = 0;
  std::string LastRunError;  // "" after success, else "execution failed: <error>"
  // The result event to raise ("trigger.<kind>.ok" / ".error") with its data;
  // nullopt when the trigger turns that kind of result off.
  std::optional<std::string> ResultType;
  Json::object_t ResultData;
};

// Runs the trigger's flow `flowId` once on this thread. Nullopt when the run did
// not start; that was reported as "trigger.<kind>.failed".
// The flow comes from `store`, the events go to `bus`, the run borrows `facilities`.
std::optional<TriggerRunDone> RunTriggerFlow(StoreCache& store, EventBus& bus,
                                             const engine2::TEngine2Facilities& facilities, const std::string& flowId,
                                             TriggerRun run);

}  // namespace quelta::server
