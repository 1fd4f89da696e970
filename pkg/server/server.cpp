// The server's life cycle: creation, start, the two services that dispatch fired
// jobs and sync requests, and the orderly shutdown.

#include "pkg/server/server.h"

#include <chrono>

#include "pkg/core/build_info.h"
#include "pkg/server/routes.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<Json::object_t> Data(std::initializer_list<std::pair<const std::string, Json>> items) {
  return std::make_shared<Json::object_t>(items);
}

}  // namespace

// ---- Creation ----

Server::Server(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps)
    : Db(std::move(db)),
      Opts(opts),
      Clock(deps.Clock ? *deps.Clock : utils::SystemClock()),
      DefaultTelemetry(std::move(deps.DefaultTelemetry)),
      Store(Db, Clock, Opts.SecretVariablesKeyBytes),
      Events(Db, Clock, Store, facilities_, IsShuttingDown),
      Schedules(Db, Clock, Store, Events, Tasks, facilities_, IsShuttingDown),
      Http(Opts, [this](const std::string& reason) { ShutdownLocking(reason); }) {
  facilities_ = makeEngine2Facilities();
  routeServices_.reset(new RouteServices{Db, Opts, InstanceId, Clock, Store, Events, Schedules, facilities_,
                                         Readiness(startupComplete_, IsShuttingDown, Db)});
}

std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps) {
  std::unique_ptr<Server> s(new Server(std::move(db), opts, deps));
  s->addRoutesAdmin();
  if (s->Http.Inbound()) s->addRoutesInbound();
  return s;
}

Server::~Server() {
  // A started server that nobody shut down is shut down now, so no thread
  // outlives the object.
  if (Tasks.ServicesOpen()) {
    ShutdownLocking("server destroyed");
    shutdownComplete_.Wait();  // also when another thread's shutdown is still under way
  }
  Http.Wait();
}

// ---- Start ----

Result<void> Server::Start() {
  if (!Db) return Fail("cannot start, server database connection not initialized");
  if (IsShuttingDown) return Fail("cannot start, server is shutting down");
  if (InstanceId.empty()) return Fail("cannot start, no instance ID");
  if (auto ok = InitInternal(); !ok) return ok;

  // One listener that cannot bind shuts the server down with its failure as the
  // reason, and the start then ends without the ready event, line and telemetry
  // (the caller sees that shutdown complete).
  if (!Http.Start()) return {};

  Events.SysEventP("server.ready", Data({{"build_version", core::BuildVersion()},
                                         {"build_time", core::BuildTime()},
                                         {"build_commit", core::BuildCommit()}}));
  log::Info("ready to flow 🟢");
  TaskSendTelemetryLocking("begin", true, true);
  startupComplete_.Raise();
  return {};
}

Result<void> Server::InitInternal() {
  Tasks.Open();

  TaskDbRetentionCleanupLocking();

  if (auto ok = Events.Start(); !ok) return ok;

  Events.TaskSyncEventTriggersLocking();
  if (auto ok = initScheduler(); !ok) return ok;
  Schedules.TaskSyncSchedulerLocking();
  Tasks.startService("trigger sync handler", [this] { serviceTriggerSyncHandler(); });

  struct InternalJob {
    const char* id;
    std::chrono::seconds every;
    const char* failure;
  };
  for (const InternalJob& j : {InternalJob{"internal-sync-schedule", 910s, "failed to add internal schedule trigger sync job"},
                               InternalJob{"internal-sync-event", 905s, "failed to add internal event trigger sync job"},
                               InternalJob{"internal-db-cleanup", 915s, "failed to add internal db cleanup job"}}) {
    scheduler::Job job;
    job.Identifier = j.id;
    job.Duration = j.every;
    if (auto ok = Schedules.AddOrUpdateJob(job); !ok) return Fail(j.failure, ok.error());
  }

  auto forever = [](const std::string& s) { return s.empty() ? std::string("forever") : s; };
  log::Debug("[init] db cleanup scheduled",
             {{"events", forever(Opts.RetentionPeriodEvents)}, {"schedules", forever(Opts.RetentionPeriodSchedules)}});

  if (auto ok = initTelemetry(); !ok) return ok;
  log::Debug("[init] server initialized OK");
  return {};
}

Result<void> Server::initScheduler() {
  if (auto ok = Schedules.MakeScheduler(); !ok) return ok;
  Tasks.startService("schedule trigger handler", [this] { serviceScheduleTriggerHandler(); });
  Schedules.StartScheduler();
  return {};
}

// ---- Services ----

void Server::serviceScheduleTriggerHandler() {
  const std::stop_token quit = Tasks.QuitToken();
  while (auto job = Schedules.Fired().Receive(quit)) {
    const std::string& id = job->Identifier;
    if (id == "internal-db-cleanup") {
      Tasks.startTask("db cleanup", [this] { TaskDbRetentionCleanupLocking(); });
    } else if (id == "internal-sync-event") {
      syncEventTriggers();
    } else if (id == "internal-sync-schedule") {
      syncScheduleTriggers();
    } else if (id == "internal-telemetry-default") {
      Tasks.startTask("telemetry:update:default", [this] { TaskSendTelemetryLocking("update", true, false); });
    } else if (id == "internal-telemetry-custom") {
      Tasks.startTask("telemetry:update:custom", [this] { TaskSendTelemetryLocking("update", false, true); });
    } else {
      Schedules.admitScheduleTrigger(id);
    }
    if (quit.stop_requested()) break;
  }
}

void Server::serviceTriggerSyncHandler() {
  const std::stop_token quit = Tasks.QuitToken();
  // The event-trigger queue is a hand-off: a request finds a taker only while a
  // receiver waits on it, so it gets a receiver of its own beside the
  // schedule-sync one. Both end on quit; the service ends when both have.
  std::thread eventRequests([this, quit] {
    RunGuarded("[service]", "trigger sync handler", [&] {
      while (Events.SyncRequests().Receive(quit)) {
        log::Trace("[sync:triggers:events] requested");
        syncEventTriggers();
        if (quit.stop_requested()) break;
      }
    });
  });
  RunGuarded("[service]", "trigger sync handler", [&] {
    while (Schedules.SyncRequests().Receive(quit)) {
      log::Trace("[sync:triggers:schedules] requested");
      syncScheduleTriggers();
      if (quit.stop_requested()) break;
    }
  });
  eventRequests.join();
}

void Server::syncEventTriggers() {
  Tasks.startCoalesced(eventTriggerSyncRuns_, "sync event triggers", [this] { Events.TaskSyncEventTriggersLocking(); });
}

void Server::syncScheduleTriggers() {
  Tasks.startCoalesced(scheduleSyncRuns_, "sync schedule triggers", [this] { Schedules.TaskSyncSchedulerLocking(); });
}

// ---- Shutdown ----

void Server::ShutdownLocking(const std::string& reason) {
  if (IsShuttingDown.exchange(true)) return;
  Http.Close();
  log::Info("[shutdown] initiated", {{"reason", reason}});
  Events.SysEventP("server.shutdown", Data({{"reason", reason.empty() ? std::string("unknown") : reason}}));
  TaskSendTelemetryLocking("end", true, true);

  // Both applications stop at the same time; requests in progress may finish.
  Http.Stop();

  log::Debug("[shutdown] stopping internal scheduler...");
  Schedules.StopScheduler();

  Tasks.StopTasks();
  Tasks.StopServices();
  // Nobody takes sync requests any more: a request still being sent gives up.
  Events.SyncRequests().Close();
  Schedules.SyncRequests().Close();

  log::Debug("[shutdown] stopping event processor...");
  Events.Stop();

  Events.SysEventP("server.bye", std::make_shared<Json::object_t>());
  log::Debug("[shutdown] draining events...");
  Events.Drain();

  CacheStats stats = Store.Stats();
  log::Debug("[shutdown] clean store cache",
             {{"items", stats.Items}, {"hit", stats.Hits}, {"miss", stats.Misses}, {"evicted", stats.Evicted}});
  Store.Close();

  // The pool's connections close when its last owner lets go of it (the
  // server's destructor and the start-up sequence); route handlers that
  // outlived the applications' time limit may still be using it now.
  log::Debug("[shutdown] closing db connection...");

  shutdownComplete_.Raise();
  log::Info("[shutdown] bye");
}

}  // namespace quelta::server
