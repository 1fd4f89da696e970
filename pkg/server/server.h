#pragma once
// The Server: the one process-wide object of a running system.
//
//   auto server = server::CreateServer(pool, opts);
//   server->InstanceId = id;
//   if (auto ok = server->Start(); !ok) server->ShutdownLocking("startup failed");
//   ...
//   server->ShutdownLocking("interrupt");  // or WaitShutdownComplete()
//
// The shape in two minutes. The Server is the composition root: it holds the
// database pool, the options, the clock and the instance id (none of them change
// once it has started), the two coalesced sync runs and the start/stop signals,
// and it builds its parts in this order, each given only what it needs (the node
// types too: nothing below reaches the registry by itself):
//
//   Store      StoreCache (runtime/store_cache.h): the bounded cache of flow
//              definitions (prepared against the node types it is given),
//              variables, webhooks, links and key-value items, and
//              the key-value store over it and table `store`. storeLock_ orders
//              cache and table writes; the cache guards its own map. A record
//              write that makes cached rows stale goes through the private Write
//              function of its record, which writes and then drops the entries;
//              only the services of those records may call them.
//   History    RunHistory (runtime/run_history.h): the buffer of finished live
//              runs and its one writer thread, which stores them in batches;
//              lent to Events and Schedules for the trigger runs and given to the
//              inbound handlers. Its own lock guards the buffer.
//   Events     EventBus (runtime/events.h): the inbound event queue, the event
//              loop with its 4 storing workers, the trigger runs held in memory
//              (runtime/trigger_run_queue.h, bounded per trigger) with up to 64
//              runners (started as runs come), the claimer of the runs owed in
//              table `event`, and the event triggers; its Lock guards the table
//              of active triggers by type and the sync's busy flag.
//   Tasks      TaskRunner (runtime/task_runner.h): the services and tasks on two
//              executors (utils/executor.h); the service gate and the task gate
//              each under its own lock; shutdown waits for each executor to be
//              idle.
//   Cluster    ClusterNotices and ClusterMember (runtime/cluster_*.h): the
//              servers sharing the database. Every drop the Store makes is told
//              to the others on one channel, theirs arrive here and drop the
//              entry; trigger sync requests go to every server; one session of
//              its own holds the scheduling lock (only its holder fires schedule
//              triggers) and refreshes this server's heartbeat. Its thread is a
//              service of Tasks.
//   Schedules  ScheduleTriggers (runtime/scheduler.h): the job scheduler
//              (internal jobs too), the queue of fired jobs and the schedule
//              triggers; its Lock guards the job scheduler pointer and
//              ScheduleState (cache, running triggers, last runs, busy flag), and
//              is held for a whole sync. Raises its events through Events and
//              runs through Tasks.
//   facilities the engine facilities (runtime/facilities.h) over Store, Events
//              and Schedules, then lent to Events and Schedules for their trigger
//              runs (RunTriggerFlow, runtime/trigger_run.h): a flow a trigger runs
//              raises events and makes schedules, so the record is made after the
//              two and handed to them before any thread starts.
//   services   one per resource of the admin API (services/): flows, links,
//              webhooks, triggers, users, variables, store items, stored events;
//              each owns its checks, writes, cache drops, sync requests and
//              refusals (with their words), and holds no state of its own.
//   Http       Listeners (listeners.h): the admin and inbound applications and
//              their threads; its Lock orders a listener's binding against Close.
//              The route tables (routes.cpp) bind the handlers (admin/,
//              inbound/) to RouteServices (api/api.h): the services, the cached
//              reads, the raising of events and the facilities; nothing of the
//              life cycle, the tasks, the listeners or the database.
//
// The parts are private; they reach each other only through the references the
// constructor gives them. Locks are never nested across parts, and none is held
// while a flow runs or a facility is called; the locks are utils::Mutex /
// SharedMutex with their fields marked GUARDED_BY, checked by clang
// (scripts/lock-check). Every thread comes from a utils::Executor.
// IsShuttingDown is set once by the first ShutdownLocking.
//
// Packages: runtime (the parts, no HTTP) <- services <- api <- admin, inbound
// <- this folder (server.cpp: life cycle and composition; routes.cpp: the route
// tables; retention.cpp and telemetry.cpp: their tasks; listeners.cpp). No
// package includes one to its right.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/server_opts.h"
#include "pkg/core/build_info.h"
#include "pkg/db/pool.h"
#include "pkg/engine2/facilities.h"
#include "pkg/flow/flow.h"
#include "pkg/httpserver/router.h"
#include "pkg/server/listeners.h"
#include "pkg/server/runtime/cluster_member.h"
#include "pkg/server/runtime/cluster_notices.h"
#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/readiness.h"
#include "pkg/server/runtime/run_history.h"
#include "pkg/server/runtime/scheduler.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/runtime/task_runner.h"
#include "pkg/server/services/services.h"
#include "pkg/server/telemetry.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/coalesced_runs.h"
#include "pkg/utils/error.h"
#include "pkg/utils/signal.h"

namespace quelta::server {

struct RouteServices;
namespace testing {
struct PartsAccess;
}  // namespace testing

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
// (listeners, services, tasks, event threads, engine runs). Not copyable.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<db::Pool> Db;  // released when the server and the last handler let go of it
  const config::ServerOpts Opts;
  std::string InstanceId;  // set before Start
  const utils::Clock& Clock;
  const TelemetryEndpoint DefaultTelemetry;  // empty Url: the build has no default endpoint
  std::atomic<bool> IsShuttingDown{false};

  // ---- Life cycle (server.cpp) ----

  // Refuses, in order, "cannot start, server database connection not
  // initialized", "cannot start, server is shutting down", "cannot start, no
  // instance ID"; then InitInternal (its error unchanged), the listeners (bound
  // before going on; one that cannot bind shuts the server down and Start returns
  // with nothing more), the event "server.ready", the line "ready to flow", the
  // "begin" telemetry; then StartupComplete() is true.
  Result<void> Start();
  // The internal part of Start: services and tasks accepted, first clean-up,
  // event loop (5 s for its confirmation), first syncs, scheduler, the internal
  // jobs, telemetry.
  Result<void> InitInternal();
  // Stops everything in order; acts only on its first call (later calls return
  // at once, logging nothing). Runs in the caller's thread.
  void ShutdownLocking(const std::string& reason);
  bool StartupComplete() const { return startupComplete_.Raised(); }
  bool ShutdownComplete() const { return shutdownComplete_.Raised(); }
  // Blocks until a shutdown has completed.
  void WaitShutdownComplete() const { shutdownComplete_.Wait(); }

  // ---- Engine facilities ----

  // The facilities lent to every engine run (MakeEngineFacilities). Built once
  // with the server and never changed, so every run (and thread) shares the one
  // record; a caller that wants to change one function copies it.
  const engine2::TEngine2Facilities& GetEngine2Facilities() const { return facilities_; }
  // Run mode "live": the active definition; "test": the saved one; else
  // "cannot retrieve flow definition for run mode: %s".
  Result<flow::TFlow> EngineGetFlowDef(const std::string& runMode, const std::string& flowId);

  // The admin and inbound applications' route tables, in order (the inbound
  // one empty when it is disabled).
  std::vector<httpserver::RouteInfo> AdminRouteTable();
  std::vector<httpserver::RouteInfo> InboundRouteTable();

  // ---- Retention clean-up and telemetry (retention.cpp, telemetry.cpp) ----

  void TaskDbRetentionCleanupLocking();
  // Its two parts. Events, finished once-off schedules and expired key-value items;
  // the run history: runs of deleted flows, runs older than the retention period,
  // runs beyond the newest of their flow (retention.cpp).
  void cleanRetainedRows(utils::TimePoint now);
  void cleanRunHistory(utils::TimePoint now);
  Result<void> initTelemetry();
  void TaskSendTelemetryLocking(const std::string& reason, bool toDefault, bool toCustom);

 private:
  friend std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool>, const config::ServerOpts&, ServerDeps);
  friend struct testing::PartsAccess;
  Server(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps);

  // Makes and starts the job scheduler and the "schedule trigger handler" service.
  Result<void> initScheduler();
  // The two services: fired jobs to tasks, sync requests to sync tasks.
  void serviceScheduleTriggerHandler();
  void serviceTriggerSyncHandler();
  // A sync of the event / schedule triggers as a task; one asked for while
  // another runs makes one more right after it.
  void syncEventTriggers();
  void syncScheduleTriggers();
  // The route tables (routes.cpp).
  void addRoutesAdmin();
  void addRoutesInbound();

  // The parts, in the order they are built (see the top of this file).
  const std::string serverId_;  // this process among the servers of the database, new at each start
  ClusterNotices notices_;
  StoreCache store_;
  RunHistory history_;
  EventBus events_;
  TaskRunner tasks_;
  ClusterMember cluster_;
  ScheduleTriggers schedules_;
  const engine2::TEngine2Facilities facilities_;
  Services services_;
  Listeners http_;
  // What the route handlers are given (api/api.h); made with the server.
  std::unique_ptr<RouteServices> routeServices_;
  // Which telemetry reports are sent; set by initTelemetry.
  std::atomic<bool> defaultTelemetryEnabled_{false};
  std::atomic<bool> customTelemetryEnabled_{false};
  utils::CoalescedRuns eventTriggerSyncRuns_;
  utils::CoalescedRuns scheduleSyncRuns_;
  utils::Signal startupComplete_;   // raised at the end of a successful Start
  utils::Signal shutdownComplete_;  // raised at the end of ShutdownLocking
  // Whether the server takes traffic (GET /readyz), over the two flags above.
  Readiness ready_{startupComplete_, IsShuttingDown, Db};
};

// Makes the Server over the database with a copy of the options: queues, maps,
// the store cache and the HTTP applications; starts no thread and reads nothing
// from the database. Never fails.
std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts,
                                     ServerDeps deps = {});

}  // namespace quelta::server
