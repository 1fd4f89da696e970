#pragma once
// The Server: the one process-wide object of a running system. It holds the
// database, the two HTTP applications, the options, the store cache, the job
// scheduler, the queues between its background threads, its locks, and the
// flags and wait groups that shutdown waits on.
//
//   auto server = server::CreateServer(pool, opts);
//   server->InstanceId = id;
//   if (auto ok = server->Start(); !ok) server->ShutdownLocking("startup failed");
//   ...
//   server->ShutdownLocking("interrupt");  // or wait on ChShutdownComplete
//
// Methods are grouped by the file that implements them: server.cpp (life cycle,
// services, tasks, HTTP applications), cache.cpp (store cache and key-value
// backend), engine.cpp (engine facilities and flow definitions), events.cpp
// (event bus and event triggers), scheduler.cpp (schedule triggers),
// routes*.cpp (route tables and handlers), retention.cpp and telemetry.cpp.
//
// Lock order: TaskLock may be taken while Lock is held; nothing takes Lock while
// holding TaskLock or ServiceLock; TaskLock and ServiceLock are never held
// together. No lock is held while a flow runs or a facility is called.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/server_opts.h"
#include "pkg/core/build_info.h"
#include "pkg/db/pool.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_link.h"
#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/engine2/facilities.h"
#include "pkg/events/events.h"
#include "pkg/flow/flow.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/server/cache.h"
#include "pkg/server/telemetry.h"
#include "pkg/utils/channel.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/coalesced_runs.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/signal.h"
#include "pkg/utils/times.h"
#include "pkg/utils/wait_group.h"

namespace quelta::httpserver {
class App;
class Context;
}  // namespace quelta::httpserver

namespace quelta::server {

// One active schedule trigger as the server holds it in ScheduleCache. A plain value.
struct ScheduleTriggerCacheItem {
  db::SchemaTriggerSchedule Schedule;  // with its flow member loaded
};

// Capacities of the internal queues.
inline constexpr size_t kEventInboundCapacity = 100;
// How long the result event of a trigger run waits for room on the event queue. A
// burst of runs (hundreds of schedules due together) fills the queue faster than
// events are stored; the runs are background work, so waiting costs no caller,
// while a dropped result is gone from the event log for good.
inline constexpr std::chrono::milliseconds kTriggerResultWait{5000};
inline constexpr size_t kSchedulerTriggerCapacity = 20;
inline constexpr size_t kSchedulerSyncCapacity = 10;
inline constexpr size_t kEventTriggerSyncCapacity = 0;  // hand-off
// Concurrent jobs of the job scheduler.
inline constexpr int kSchedulerConcurrency = 20;

// What CreateServer takes besides the database and the options; tests give a
// hand-moved clock (cache expiry, the 4-second rule of schedule runs, the job
// scheduler).
struct ServerDeps {
  const utils::Clock* Clock = &utils::SystemClock();
  // Where telemetry mode "default" sends its reports: the build's endpoint; tests give
  // one on loopback.
  TelemetryEndpoint DefaultTelemetry = {core::DefaultTelemetryUrl(), core::DefaultTelemetryToken()};
};

// The server. One object per process, shared by every thread of the server
// (listeners, services, tasks, event threads, engine runs): each field says what
// guards it. Not copyable.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- The record. The process logger is quelta::log (global). ----

  std::shared_ptr<db::Pool> Db;  // closed (released) at the end of shutdown
  std::unique_ptr<httpserver::App> AppAdmin;
  std::atomic<bool> IsAdminRunning{false};
  std::unique_ptr<httpserver::App> AppInbound;  // null when listen_address_inbound is empty
  std::atomic<bool> IsInboundRunning{false};
  config::ServerOpts Opts;  // not changed after CreateServer
  std::string InstanceId;   // set before Start
  bool DefaultTelemetryEnabled = false;  // under Lock
  bool CustomTelemetryEnabled = false;   // under Lock
  mutable std::shared_mutex Lock;
  std::atomic<bool> IsShuttingDown{false};  // written under Lock (write)
  utils::Signal chStartupComplete;          // raised at the end of a successful Start
  utils::Signal chQuit;                     // made with the server; unused
  utils::Signal ChShutdownComplete;         // raised at the end of ShutdownLocking
  std::mutex ServiceLock;
  utils::WaitGroup ServiceWg;
  bool ServiceIsRunning = false;  // under ServiceLock
  std::stop_source ServiceChQuit;  // requested (closed) by shutdown to stop both services
  std::mutex TaskLock;
  utils::WaitGroup TaskWg;
  bool TaskIsRunning = false;  // under TaskLock
  std::unique_ptr<scheduler::Scheduler> Scheduler;  // made by initScheduler
  std::map<std::string, ScheduleTriggerCacheItem> ScheduleCache;  // under Lock
  std::map<std::string, bool> ScheduleJobLocks;                   // under Lock
  std::map<std::string, utils::TimePoint> ScheduleJobLastRuns;    // under Lock
  bool SchedulerSyncBusy = false;                                 // under Lock
  std::shared_ptr<utils::Channel<bool>> ChSchedulerSync;          // capacity 10
  std::shared_ptr<scheduler::TriggerQueue> ChSchedulerTrigger;    // capacity 20
  // Active event triggers by event type, highest priority first; replaced whole
  // by each sync. Under Lock.
  std::map<std::string, std::vector<db::SchemaTriggerEvent>> EventTriggerCache;
  bool EventTriggerSyncBusy = false;                              // under Lock
  std::shared_ptr<utils::Channel<bool>> ChEventTriggerSync;       // capacity 0
  std::shared_ptr<utils::Channel<events::TEvent>> ChEventInbound; // capacity 100
  utils::Signal ChEventOpen;            // the event loop's start confirmation
  utils::Signal ChEventClose;           // latched: the request that stops the event loop
  utils::Signal ChEventCloseConfirmed;  // latched: the event loop's stop confirmation
  utils::WaitGroup EventProcessorWg;    // events being processed by the loop's threads
  std::unique_ptr<Cache> StoreCache;    // null only when initStoreCache failed
  mutable std::shared_mutex StoreLock;  // orders writes to the cache and the key-value store

  // ---- Beyond the record ----

  const utils::Clock& Clock;  // the server's time source
  const TelemetryEndpoint DefaultTelemetry;  // empty Url: the build has no default endpoint
  // The runs of the two trigger syncs that requests and the periodic jobs
  // start: a request during a sync makes one more sync right after it.
  utils::CoalescedRuns EventTriggerSyncRuns;
  utils::CoalescedRuns ScheduleSyncRuns;
  std::thread EventLoopThread;        // runs EventHandlerLoop; joined by the destructor
  utils::WaitGroup ListenerWg;        // listener threads still running

  // ---- Life cycle, services and tasks (server.cpp) ----

  // Refuses, in order, "cannot start, server database connection not
  // initialized", "cannot start, server is shutting down", "cannot start, no
  // instance ID"; then InitInternal (its error unchanged), the listeners (bound
  // before going on; one that cannot bind shuts the server down and Start returns
  // with nothing more), the event "server.ready", the line "ready to flow", the
  // "begin" telemetry. Success raises chStartupComplete.
  Result<void> Start();
  // The internal part of Start: services and tasks accepted, first clean-up,
  // event loop (5 s for its confirmation: "event processor did not confirm
  // startup within 5 seconds"), first syncs, scheduler, the internal jobs, telemetry.
  Result<void> InitInternal();
  // Makes and starts the job scheduler and the "schedule trigger handler" service.
  Result<void> initScheduler();
  // Stops everything in order; acts only on its first call (later calls return
  // at once, logging nothing). Runs in the caller's thread.
  void ShutdownLocking(const std::string& reason);
  // Blocks until a shutdown has completed.
  void WaitShutdownComplete() const { ChShutdownComplete.Wait(); }

  // Run `body` in a new thread counted in ServiceWg / TaskWg. Returns false (and
  // runs nothing) when services / tasks are no longer accepted. No exception
  // leaves the body's thread.
  bool startService(const std::string& name, std::function<void()> body);
  bool startTask(const std::string& name, std::function<void()> body);
  // The two services.
  void serviceScheduleTriggerHandler();
  void serviceTriggerSyncHandler();
  // Ask the trigger-sync service for a sync after a change of the trigger
  // tables, as the trigger endpoints do: the event-trigger request waits until
  // the service takes it (a hand-off), the schedule request only while ten
  // requests wait. False when the service no longer takes requests.
  bool SendEventTriggerSyncRequest();
  bool SendScheduleSyncRequest();

  // The HTTP applications and their listeners.
  void initAppAdmin();
  void initAppInbound();
  // Told once whether a listener's address is bound (true) or cannot be (false).
  using ListenerBound = std::function<void(bool bound)>;
  void StartAdminServer(const ListenerBound& bound);
  void StartInboundServer(const ListenerBound& bound);

  // ---- Route tables (routes*.cpp) ----
  void addRoutesAdmin();
  void addRoutesInbound();

  // ---- Store cache and key-value backend (cache.cpp) ----

  // Builds StoreCache (capacity 20,000, statistics on).
  Result<void> initStoreCache();
  // Cache getters return null on a miss (or an entry of another type); setters
  // return whether the cache took the entry (1 hour) and take StoreLock for
  // writing; removers take no lock.
  std::shared_ptr<const CachedFlow> CacheGetFlow(const std::string& flowId) const;
  std::shared_ptr<const CachedFlow> CacheGetActiveFlow(const std::string& flowId) const;
  bool CacheSetFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def);
  bool CacheSetActiveFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def);
  std::shared_ptr<const VarsMap> CacheGetVars() const;
  bool CacheSetVars(std::shared_ptr<const VarsMap> vars);
  std::shared_ptr<const db::SchemaWebhook> CacheGetWebhook(const std::string& key) const;
  bool CacheSetWebhook(std::shared_ptr<const db::SchemaWebhook> webhook);
  std::shared_ptr<const db::SchemaLink> CacheGetLink(const std::string& key) const;
  bool CacheSetLink(std::shared_ptr<const db::SchemaLink> link);
  void CacheRemoveFlow(const std::string& flowId);
  void CacheRemoveActiveFlow(const std::string& flowId);
  void CacheRemoveVars();
  void CacheRemoveWebhook(const std::string& key);
  void CacheRemoveLink(const std::string& key);
  // Drops the cached key-value item (prefix, key); takes no lock.
  void CacheRemoveStoreItem(const std::string& prefix, const std::string& key);

  // Key-value items. Errors: "invalid flow ID", "invalid JSON value: %s",
  // "failed to set store: %s" (cache untouched then). A refused cache entry is
  // only logged.
  Result<void> StoreSet(const std::string& prefix, const std::string& key, bool persist,
                        std::optional<utils::TimePoint> expiry, const std::string& valueJson,
                        const std::string& flowId);
  // The value (decoded JSON; from the table in the database's normalised form),
  // or nullopt when not found. Database errors other than "record not found"
  // are returned unchanged.
  Result<std::optional<Json>> StoreGet(const std::string& prefix, const std::string& key, bool persist,
                                       bool noCache);
  // "reserved prefix"; "failed to remove store item: %s". A missing item is no error.
  Result<void> StoreRemove(const std::string& prefix, const std::string& key);
  // At most min(limit, 1000) keys, sorted, without duplicates; nullopt when none
  // was collected. "failed to retrieve keys from persistent store: %s".
  Result<std::optional<std::vector<std::string>>> StoreKeys(const std::string& prefix, bool persist,
                                                            bool noCache, int64_t limit);

  // ---- Engine facilities and flow definitions (engine.cpp) ----

  // The facilities lent to every engine run; the key-value functions refuse the
  // reserved prefixes "__qlt", "__int" and "__flow" with "reserved prefix"
  // ("__web" holds the web runner's sessions; StoreRemove refuses it too).
  // Built once with the server and never changed, so every run (and thread)
  // shares the one record; a caller that wants to change one function copies it.
  const engine2::TEngine2Facilities& GetEngine2Facilities() const { return facilities_; }
  // Run mode "live": the active definition; "test": the saved one; else
  // "cannot retrieve flow definition for run mode: %s".
  Result<flow::TFlow> EngineGetFlowDef(const std::string& runMode, const std::string& flowId);
  // The active / saved definition through the cache (shared, read-only): "not
  // found", "could not parse flow definition: %s". The run mode is not used.
  Result<std::shared_ptr<const CachedFlow>> GetFlowDefActive(const std::string& runMode, const std::string& flowId);
  Result<std::shared_ptr<const CachedFlow>> GetFlowDef(const std::string& runMode, const std::string& flowId);
  // All variables through the cache (shared, read-only): "failed to fetch variables: %s".
  Result<std::shared_ptr<const VarsMap>> EngineGetVars();
  // Reads the flow row / the active row of a flow into `record`: true when
  // found. "bad/no flow ID", "could not fetch flow, server database connection
  // not initialized", "DB error: %s" (a missing row: "DB error: record not found").
  Result<bool> GetFlow(const std::string& flowId, db::SchemaFlow& record);
  Result<bool> GetFlowActive(const std::string& flowId, db::SchemaFlowActive& record);
  // Whether another flow (not `excludeId`, when given) has this name.
  Result<bool> flowNameExists(const std::string& name, const std::string& excludeId);
  // The CreateEvent facility: "missing source flow ID", then EventPush.
  engine2::FnCreateEvent GetCreateEventFn();
  // The CreateScheduleTrigger facility (once-off schedule from a running flow).
  engine2::FnCreateScheduleTrigger GetCreateScheduleTriggerFn();

  // ---- Event bus and event triggers (events.cpp) ----

  // The event loop: event workers store each event as it arrives and queue the runs of
  // the triggers listening for it, which trigger runners take in order; so slow trigger
  // flows never hold up the storing of later events.
  void EventHandlerLoop();
  // Stores the event when it is persistent; gives the ids of the triggers listening for
  // its type (none after a failed store: its triggers do not run).
  std::vector<std::string> eventStore(const events::TEvent& event);
  // eventStore, then the triggers' runs on this thread.
  void eventProcess(const events::TEvent& event);
  // Queues without waiting, or waiting at most `waitForRoom` for room: true when
  // queued; false without error when the queue was full (dropped, logged);
  // "server is not accepting events" when there is no queue. Only background
  // raisers wait (the result events of trigger runs, see kTriggerResultWait).
  Result<bool> EventPush(events::TEvent event, std::chrono::milliseconds waitForRoom = {});
  // System events (kind "sys"); true when queued. `data` may be null.
  bool SysEvent(const std::string& type, std::shared_ptr<Json::object_t> data);
  bool SysEventP(const std::string& type, std::shared_ptr<Json::object_t> data);
  bool SysEventPExpiry(const std::string& type, std::optional<utils::TimePoint> cleanupAt,
                       std::shared_ptr<Json::object_t> data, std::chrono::milliseconds waitForRoom = {});
  void TaskSyncEventTriggersLocking();
  void EventProcessTriggersLocking(const events::TEvent& event);
  void EventProcessTriggerFlow(const db::SchemaTriggerEvent& trigger, const events::TEvent& event);
  void OnEventTriggerFail(const Error& err, const db::SchemaTriggerEvent& trigger, const events::TEvent& event);
  void DisableEventTrigger(const std::string& reason, const db::SchemaTriggerEvent& trigger);

  // ---- Schedule triggers (scheduler.cpp) ----

  void TaskSyncSchedulerLocking();
  // Both expect Lock held for writing.
  Result<void> SyncSchedulerCache();
  Result<void> SyncSchedulerJobs();
  Result<int64_t> DbExpireSchedules();
  void TaskRunScheduleTriggerLocking(const std::string& triggerId);
  void OnScheduleTriggerFail(const Error& err, const db::SchemaTriggerSchedule& trigger);
  void DisableScheduleTrigger(const std::string& reason, const db::SchemaTriggerSchedule& trigger);
  void setSchedulerSyncBusy(bool busy);

  // ---- Retention clean-up and telemetry (retention.cpp, telemetry.cpp) ----

  void TaskDbRetentionCleanupLocking();
  Result<void> initTelemetry();
  void TaskSendTelemetryLocking(const std::string& reason, bool toDefault, bool toCustom);

 private:
  friend std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool>, const config::ServerOpts&, ServerDeps);
  Server(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps);

  // One listener: `app` on `address` until shut down; a failure shuts the
  // server down with `failure` as the reason. `bound` is told as soon as the
  // address is bound or has failed.
  void serveApp(httpserver::App& app, std::atomic<bool>& running, const std::string& address,
                const std::string& failure, const ListenerBound& bound);
  // Schedule trigger admission of a fired job (under Lock).
  void admitScheduleTrigger(const std::string& id);
  // Starts the task `name` running `sync` through `runs`, unless a run of it is
  // under way, which then runs once more.
  void requestSync(utils::CoalescedRuns& runs, const std::string& name, void (Server::*sync)());
  // The facilities record over this server (engine.cpp).
  engine2::TEngine2Facilities makeEngine2Facilities();

  engine2::TEngine2Facilities facilities_;  // made in the constructor, read-only after
};

// Makes the Server over the database with a copy of the options: queues, maps,
// the store cache and the HTTP applications; starts no thread and reads nothing
// from the database. Never fails (a cache that cannot be built is logged).
std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts,
                                     ServerDeps deps = {});

}  // namespace quelta::server
