#pragma once
// Small pieces shared by the event bus and the two kinds of triggers: the size
// of the event worker pool, clean-up times of trigger events, run durations, the
// short ids of log lines, and the events a trigger raises about its runs, its
// failures and its switch-off.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/events/events.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::server {

class Server;

// Threads that store events (the event loop waits for a free one), and threads that run
// the triggers of stored events, one event's triggers after the other.
inline constexpr int kEventWorkers = 16;
inline constexpr int kEventTriggerRunners = 16;
// Events whose trigger runs wait for a runner; an event that finds the line full is
// stored all the same, and its trigger runs are dropped with a warning.
inline constexpr size_t kEventTriggerQueueCapacity = 1000;

// The clean-up time of a trigger's events: `now` plus `retention` when it is
// present, not empty and a valid duration; nullopt otherwise.
std::optional<utils::TimePoint> TriggerEventCleanupAt(const std::optional<std::string>& retention,
                                                      utils::TimePoint now);

// A run's duration in milliseconds, cut to whole microseconds (1.2345678 ms gives 1.234).
double RunDurationMs(std::chrono::nanoseconds elapsed);

// The input data an event trigger's flow starts with: the event's data; for an event
// without data, null when it is a system event (raised with no data, which reads as
// null: "trigger.schedule.sync") and an empty object otherwise.
Json EventTriggerInputData(const events::TEvent& event);

// What the events a trigger (event or schedule) raises about itself take from it.
struct TriggerSubject {
  std::string Id;      // the trigger's id as text
  std::string FlowId;  // its target flow's id as text
  std::optional<std::string> EventRetention;
};

// The subject of a db::SchemaTriggerEvent or db::SchemaTriggerSchedule.
template <class Trigger>
TriggerSubject SubjectOf(const Trigger& trigger) {
  return {trigger.Id.ToString(), trigger.FlowID.ToString(), trigger.EventRetention};
}

// Raises the persistent event `type` of trigger `t` with `data`: the trigger is
// the event's origin and the event is cleaned up after the trigger's retention.
// A full or closed event queue drops it (EventPush logs that).
void PushTriggerEvent(Server& server, const std::string& type, const TriggerSubject& t, Json::object_t data);

// Raises "trigger.<kind>.failed" for a run of `t` that could not start:
// {"trigger_id", "flow_id", "error"} and the members of `extra`.
void PushTriggerFailed(Server& server, const std::string& kind, const TriggerSubject& t, const Error& err,
                       Json::object_t extra = {});

// Ends switching trigger `t` off after its row was written (`changed`: rows
// changed). A failed write is logged under `logPrefix`; when the trigger was still
// there, "trigger.<kind>.disabled" ({"trigger_id", "flow_id", "reason"}) is raised
// and an event trigger sync requested.
void FinishTriggerDisable(Server& server, const std::string& logPrefix, const std::string& kind,
                          const TriggerSubject& t, const std::string& reason, const Result<std::int64_t>& changed);

// The members both kinds of trigger give the result event of a run: the flow,
// the run's duration and final status, "error" null and "ok" false until
// SettleRunResult decides them.
Json::object_t RunResultData(const std::string& flowId, const std::string& flowName, double durationMs,
                             const std::string& status, const std::string& statusMessage);

// Decides a finished run's result event: "trigger.<kind>.ok" with "ok" true, or
// "trigger.<kind>.error" with the run's error text in "error"; nullopt when the
// trigger turns that kind of result event off.
std::optional<std::string> SettleRunResult(Json::object_t& data, const Result<void>& ran, const std::string& kind,
                                           bool disableOkEvents, bool disableErrorEvents);

}  // namespace quelta::server
