#pragma once
// The EventBus: the queue of events, the loop and worker pool that process them,
// and the event triggers. Also the small pieces the two kinds of triggers share:
// clean-up times of trigger events, run durations, and the events a trigger raises about its runs, its failures and its switch-off.

#include <atomic>
#include <future>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_trigger_event.h"
#include "pkg/engine2/facilities.h"
#include "pkg/events/events.h"
#include "pkg/server/runtime/dropped_events.h"
#include "pkg/server/runtime/event_batches.h"
#include "pkg/utils/mutex.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/runtime/trigger_run_queue.h"
#include "pkg/utils/channel.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/json.h"
#include "pkg/utils/signal.h"
#include "pkg/utils/times.h"

namespace quelta::server {

class RunHistory;

// Capacity of the inbound event queue.
inline constexpr size_t kEventInboundCapacity = 100;
// How long the result event of a trigger run waits for room on the event queue. A
// burst of runs (hundreds of schedules due together) fills the queue faster than
// events are stored; the runs are background work, so waiting costs no caller,
// while a dropped result is gone from the event log for good. Once the bus is
// stopping nothing waits: the queue is then drained by shutdown alone.
inline constexpr std::chrono::milliseconds kTriggerResultWait{5000};
// How long an event raised by a flow waits for room. Runs raising events outpace
// the event loop only while it is held up (a loaded machine, a slow database);
// waiting a moment costs the run less than the lost event costs its user.
inline constexpr std::chrono::milliseconds kFlowEventWait{500};
// How long a flow raising a persistent event waits for it to be committed.
inline constexpr std::chrono::milliseconds kFlowEventStoreWait{10000};
// Event trigger sync requests are handed off: one waits for a taker.
inline constexpr size_t kEventTriggerSyncCapacity = 0;

// Threads that store events, each a batch at a time (what arrives while they are
// all in the database gathers into the next batch), and threads that make the
// runs of event triggers.
inline constexpr int kEventWorkers = 4;
// Events one worker stores with one statement at most.
inline constexpr size_t kEventStoreBatch = 1000;
inline constexpr int kEventTriggerRunners = 64;
// The trigger runs held in memory: in total, waiting per trigger, and running per
// trigger (a flooded trigger leaves runners to the others). The runs of a stored
// persistent event that find no room wait in the database (its row's runs_due) and
// are claimed from there as room frees up; those of other events are dropped and
// counted.
inline constexpr size_t kTriggerRunsHeld = 2048;
inline constexpr size_t kTriggerRunsWaitingPerTrigger = 256;
inline constexpr size_t kTriggerRunsRunningPerTrigger = 48;
// A server's claim on the owed runs of an event lasts this long unless renewed
// (every third of it while the server lives); past it another server, or this one
// after a restart, takes the runs over.
inline constexpr std::chrono::seconds kTriggerRunLease{30};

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

class EventBus;

// What eventStore did with a batch, by the events' places in it.
struct StoredBatch {
  std::vector<bool> Stored;
  std::vector<std::vector<db::SchemaTriggerEvent>> Runs;
};

// Raises the persistent event `type` of trigger `t` with `data`: the trigger is
// the event's origin and the event is cleaned up after the trigger's retention.
// A full or closed event queue drops it (EventPush counts that).
void PushTriggerEvent(EventBus& bus, const std::string& type, const TriggerSubject& t, Json::object_t data);

// Raises "trigger.<kind>.failed" for a run of `t` that could not start:
// {"trigger_id", "flow_id", "error"} and the members of `extra`.
void PushTriggerFailed(EventBus& bus, const std::string& kind, const TriggerSubject& t, const Error& err,
                       Json::object_t extra = {});

// Ends switching trigger `t` off after its row was written (`changed`: rows
// changed). A failed write is logged under `logPrefix`; when the trigger was still
// there, "trigger.<kind>.disabled" ({"trigger_id", "flow_id", "reason"}) is raised
// and an event trigger sync requested.
void FinishTriggerDisable(EventBus& bus, const std::string& logPrefix, const std::string& kind,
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

// Owns the inbound queue (capacity 100), the event loop thread with its workers,
// the trigger runs held in memory with their runners, the claimer of owed runs
// from the database, and the event triggers: the table of active triggers by event
// type (replaced whole by each sync) and the sync's busy flag, both under Lock. The
// queues, the report of dropped events and the signals guard themselves. Shared by
// every thread of the server.
class EventBus {
 public:
  // `shuttingDown` belongs to the server and outlives the bus.
  EventBus(std::shared_ptr<db::Pool> db, const utils::Clock& clock, StoreCache& store,
           const std::atomic<bool>& shuttingDown);
  // Stops and joins the loop when Stop did not.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Lends the bus the facilities its trigger runs borrow: once, by the composition
  // root, before an event is processed; the record outlives the bus. The
  // facilities raise their events into this bus, so they are made after it.
  void LendFacilities(const engine2::TEngine2Facilities& facilities) { facilities_ = &facilities; }
  // The run history that records the trigger runs; set once before any thread starts.
  void LendRunHistory(RunHistory& history) { history_ = &history; }

  // ---- Raising events (any thread) ----

  // Queues without waiting, or waiting at most `waitForRoom` for room: true when
  // queued; false without error when the queue was full (dropped, counted in the
  // dropped-events warning). Only
  // background raisers and flows wait (kTriggerResultWait, kFlowEventWait).
  Result<bool> EventPush(events::TEvent event, std::chrono::milliseconds waitForRoom = {});
  // Queues a persistent event like EventPush and waits until it is committed (a
  // batch of events waiting at the same moment shares one transaction). Success
  // once it is stored; failures: "event dropped: event queue full", "failed to
  // store event" (the database refused it or did not answer within
  // kFlowEventStoreWait).
  Result<void> EventPushStored(events::TEvent event, std::chrono::milliseconds waitForRoom);
  // System events (kind "sys"); true when queued. `data` may be null.
  bool SysEvent(const std::string& type, std::shared_ptr<Json::object_t> data);
  bool SysEventP(const std::string& type, std::shared_ptr<Json::object_t> data);
  bool SysEventPExpiry(const std::string& type, std::optional<utils::TimePoint> cleanupAt,
                       std::shared_ptr<Json::object_t> data, std::chrono::milliseconds waitForRoom = {});
  // Events queued and not yet taken by the loop.
  size_t Queued() const { return inbound_.Size(); }
  // The server's time, for the clean-up times of trigger events.
  utils::TimePoint Now() const { return clock_.Now(); }

  // ---- Event triggers ----

  // Reads the active event triggers into the table; skipped during shutdown or
  // while another sync runs. Raises "trigger.event.sync".
  void TaskSyncEventTriggersLocking();
  // Asks for a sync without waiting; false when no receiver took the request.
  bool RequestTriggerSync() { return syncRequests_.TrySend(true); }
  // Asks for a sync after a change of the trigger table, as the trigger endpoints
  // do: waits until the service takes the request (a hand-off). False when the
  // service no longer takes requests.
  bool SendTriggerSyncRequest();
  // The sync requests, for the service that turns them into sync tasks.
  utils::Channel<bool>& SyncRequests() { return syncRequests_; }

  // ---- Life cycle (the server's start and shutdown) ----

  // Starts the loop and waits up to 5 seconds for its start confirmation:
  // "event processor did not confirm startup within 5 seconds"; then the
  // claimer. Runners start as runs come (see startRunners).
  Result<void> Start();
  // Stops making trigger runs (the runs in progress finish; the owed runs not yet
  // made stay in the database with this server's claims given up, for the next
  // start or another server), then asks the loop to stop and waits up to 5 seconds
  // for its confirmation (logged when missing), then for the events in the
  // workers' hands. Nothing waits for room on the inbound queue from here on.
  void Stop();
  // Stores what is still queued, in the caller's thread; the trigger runs of those
  // events are left owed (persistent) or dropped and counted (the others).
  void Drain();

  // Stores the persistent events of `batch` with one statement (one at a time when
  // that fails, so a bad event costs only itself); gives for each event whether it
  // was stored (always for one that is not persistent) and the triggers that are
  // to run for it (those listening for its type that the loop rules let through;
  // none for a persistent event that was not stored). A stored event with
  // triggers to run is stored with its runs due and claimed by this server.
  StoredBatch eventStore(const std::vector<events::TEvent>& batch);
  // The owner text of this server process's claims (random for each bus).
  const std::string& ClaimOwner() const { return claimOwner_; }

 private:
  // The event loop: event workers store the events that arrived while they were busy
  // and hand the runs of the triggers listening for them to the run queue, which the
  // runners take from; so slow trigger flows never hold up the storing of later events.
  void EventHandlerLoop();
  // Puts `in` on the inbound queue, waiting at most `waitForRoom` for room (not
  // once the bus is stopping); counts it raised or dropped. True when queued.
  bool enqueue(InboundEvent in, std::chrono::milliseconds waitForRoom);
  // Stores a batch from the inbound queue, tells the waiting raisers, and hands
  // the runs on to the run queue.
  void storeAndAdmit(std::vector<InboundEvent>& batch);
  // Queues the runs of events in memory; the persistent ones that find no room are
  // left owed in the database (their claims given up) and the others counted.
  void admitRuns(std::vector<events::TEvent> events, std::vector<std::vector<db::SchemaTriggerEvent>> runs);
  // A runner: takes runs from the run queue until it closes.
  void RunnerLoop();
  // Starts runners until there is one for each run held, up to
  // kEventTriggerRunners; started runners stay until the queue closes. A server
  // that raises no event for a trigger so starts none of these threads, each of
  // which cost its start time.
  void startRunners();
  // The claimer: renews this server's claims and claims owed runs from the
  // database while the run queue has room.
  void ClaimLoop();
  // Claims owed runs for every event type with triggers, as far as their room
  // goes, one type after the other. True when more may be owed than fitted.
  bool claimOwedRuns();
  // The triggers of `triggers` that run for `event`: all but those the loop rules
  // refuse (the event's origin trigger, or a trigger of its source or origin flow).
  static std::vector<db::SchemaTriggerEvent> RunnableTriggers(const events::TEvent& event,
                                                              const std::vector<db::SchemaTriggerEvent>& triggers);
  void EventProcessTriggerFlow(const db::SchemaTriggerEvent& trigger, const events::TEvent& event);
  void DisableEventTrigger(const std::string& reason, const db::SchemaTriggerEvent& trigger);

  const std::shared_ptr<db::Pool> db_;
  const utils::Clock& clock_;
  StoreCache& store_;
  const engine2::TEngine2Facilities* facilities_ = nullptr;  // set once by LendFacilities
  RunHistory* history_ = nullptr;                             // set once by LendRunHistory
  const std::atomic<bool>& shuttingDown_;

  utils::Channel<InboundEvent> inbound_{kEventInboundCapacity};
  EventBatches batches_{kEventStoreBatch};
  utils::Channel<bool> syncRequests_{kEventTriggerSyncCapacity};
  TriggerRunQueue runs_{{.Total = kTriggerRunsHeld,
                         .WaitingPerTrigger = kTriggerRunsWaitingPerTrigger,
                         .RunningPerTrigger = kTriggerRunsRunningPerTrigger}};
  DroppedEvents dropped_;
  const std::string claimOwner_;
  // Owed runs may wait in the database that the run queue could take now.
  std::atomic<bool> owedInDatabase_{true};
  utils::Signal claimerStop_;          // latched: the request that stops the claimer
  utils::Signal stopping_;             // latched: Stop began; raisers no longer wait for room
  utils::Signal opened_;               // the loop's start confirmation
  utils::Signal closeRequested_;       // latched: the request that stops the loop
  utils::Signal closeConfirmed_;       // latched: the loop's stop confirmation

  mutable utils::SharedMutex Lock;
  // Active event triggers by event type, highest priority first.
  std::map<std::string, std::vector<db::SchemaTriggerEvent>> triggers_ GUARDED_BY(Lock);
  bool syncBusy_ GUARDED_BY(Lock) = false;

  utils::Mutex runnersMutex_;
  size_t runnersStarted_ GUARDED_BY(runnersMutex_) = 0;

  // The bus's threads, last so that they end before anything they use: the loop,
  // the runners, the storing workers (which start runners) and the claimer (each
  // a loop of its own).
  bool started_ = false;  // set by Start
  utils::Executor loopThread_{"event-loop", 1};
  utils::Executor runners_{"trigger-runs", kEventTriggerRunners};
  utils::Executor storers_{"event-store", kEventWorkers};
  utils::Executor claimer_{"run-claims", 1};
};

}  // namespace quelta::server
