// The server's life cycle: creation (the composition root), start, the two
// services that dispatch fired jobs and sync requests, and the orderly shutdown.

#include "pkg/server/server.h"

#include <chrono>

#include "pkg/core/build_info.h"
#include "pkg/db/schema_variables.h"
#include "pkg/db/uuid.h"
#include "pkg/registry/registry.h"
#include "pkg/server/api/api.h"
#include "pkg/server/runtime/facilities.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

using namespace std::chrono_literals;

// The clear values of the secret variables, read when the run history writes data
// (so a secret set a moment ago is masked too).
RunHistory::SecretValues SecretValuesOf(std::shared_ptr<db::Pool> db, std::string key) {
  return [db = std::move(db), key = std::move(key)]() -> Result<std::vector<std::string>> {
    auto vars = db::ListVariables(*db);
    if (!vars) return std::unexpected(vars.error());
    std::vector<std::string> secrets;
    for (const auto& v : *vars) {
      if (!v.IsSecret) continue;
      auto clear = db::ClearValue(v, key);
      if (!clear) return std::unexpected(clear.error());
      secrets.push_back(std::move(*clear));
    }
    return secrets;
  };
}

std::shared_ptr<Json::object_t> Data(std::initializer_list<std::pair<const std::string, Json>> items) {
  return std::make_shared<Json::object_t>(items);
}

}  // namespace

// ---- Creation ----

// The composition root: each part is built after the parts it is given.
Server::Server(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps)
    : Db(std::move(db)),
      Opts(opts),
      Clock(deps.Clock ? *deps.Clock : utils::SystemClock()),
      DefaultTelemetry(std::move(deps.DefaultTelemetry)),
      serverId_(db::Uuid::NewV4().ToString()),
      notices_(Db, serverId_),
      store_(Db, Clock, Opts.SecretVariablesKeyBytes, registry::Global(), &notices_),
      history_(Db, SecretValuesOf(Db, Opts.SecretVariablesKeyBytes)),
      events_(Db, Clock, store_, IsShuttingDown),
      cluster_(Db, serverId_,
               ClusterHooks{.DropEntry = [this](CacheSpace space, const std::string& key) { store_.DropNoticed(space, key); },
                            .DropAll = [this] { store_.DropAll(); },
                            .SyncEventTriggers = [this] { syncEventTriggers(); },
                            .SyncScheduleTriggers = [this] { syncScheduleTriggers(); }}),
      schedules_(Db, Clock, store_, events_, tasks_, IsShuttingDown),
      facilities_(MakeEngineFacilities(store_, events_, schedules_)),
      services_(Db, store_, registry::Global(), Opts.SecretVariablesKeyBytes,
                // A trigger change asks every server of the database for its sync.
                TriggerSyncRequests{.EventTriggers =
                                        [this] {
                                          notices_.SyncEventTriggers();
                                          return events_.SendTriggerSyncRequest();
                                        },
                                    .ScheduleTriggers =
                                        [this] {
                                          notices_.SyncScheduleTriggers();
                                          return schedules_.SendSyncRequest();
                                        }},
                ScheduleTimes{.Clock = &Clock,
                              .HeldNextRun = [&s = schedules_](const db::SchemaTriggerSchedule& t) { return s.HeldNextRun(t); }}),
      http_(Opts, [this](const std::string& reason) { ShutdownLocking(reason); }) {
  // No thread runs yet: the trigger runs of both parts find the record once they start.
  events_.LendFacilities(facilities_);
  schedules_.LendFacilities(facilities_);
  events_.LendRunHistory(history_);
  schedules_.LendRunHistory(history_);
  Services& sv = services_;
  routeServices_.reset(new RouteServices{
      .Opts = Opts, .InstanceId = InstanceId, .Clock = Clock, .Types = registry::Global(), .Store = store_, .Events = events_,
      .Facilities = facilities_, .Flows = sv.Flows, .Links = sv.Links, .Webhooks = sv.Webhooks,
      .Triggers = sv.Triggers, .Users = sv.Users, .Variables = sv.Variables, .StoreItems = sv.StoreItems,
      .StoredEvents = sv.StoredEvents, .Runs = sv.Runs, .History = history_, .LogIns = sv.LogIns, .Ready = ready_,
      .DatabaseUsage = [db = Db] { return db ? db->CurrentUsage() : db::Pool::Usage{}; },
      .ServersLive = [&c = cluster_] { return c.ServersLive(); }});
}

Result<flow::TFlow> Server::EngineGetFlowDef(const std::string& runMode, const std::string& flowId) {
  auto def = CachedFlowOfRunMode(store_, runMode, flowId);
  if (!def) return std::unexpected(def.error());
  return (*def)->Def();
}

std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps) {
  std::unique_ptr<Server> s(new Server(std::move(db), opts, deps));
  s->addRoutesAdmin();
  if (s->http_.Inbound()) s->addRoutesInbound();
  return s;
}

Server::~Server() {
  // A started server that nobody shut down is shut down now, so no thread
  // outlives the object.
  if (tasks_.ServicesOpen()) {
    ShutdownLocking("server destroyed");
    shutdownComplete_.Wait();  // also when another thread's shutdown is still under way
  }
  http_.Wait();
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
  if (!http_.Start()) return {};

  events_.SysEventP("server.ready", Data({{"build_version", core::BuildVersion()},
                                         {"build_time", core::BuildTime()},
                                         {"build_commit", core::BuildCommit()}}));
  log::Info("ready to flow 🟢");
  TaskSendTelemetryLocking("begin", true, true);
  startupComplete_.Raise();
  return {};
}

Result<void> Server::InitInternal() {
  tasks_.Open();

  // The run history's clean-up can take a while on a large table: it runs as a
  // task, so the start does not wait for it.
  if (Db) {
    const utils::TimePoint now = Clock.Now();
    cleanRetainedRows(now);
    tasks_.startTask("run history cleanup", [this, now] { cleanRunHistory(now); });
  }

  // Before any thread that admits fired triggers or makes once-off schedules, and
  // before the scheduler starts, so a lone server fires schedules from the first.
  schedules_.LendCluster(cluster_, notices_);
  cluster_.Join(InstanceId);
  tasks_.startService("cluster member", [this] { cluster_.Run(tasks_.QuitToken()); });

  history_.Start();
  if (auto ok = events_.Start(); !ok) return ok;

  events_.TaskSyncEventTriggersLocking();
  if (auto ok = initScheduler(); !ok) return ok;
  schedules_.TaskSyncSchedulerLocking();
  tasks_.startService("trigger sync handler", [this] { serviceTriggerSyncHandler(); });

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
    if (auto ok = schedules_.AddOrUpdateJob(job); !ok) return Fail(j.failure, ok.error());
  }

  auto forever = [](const std::string& s) { return s.empty() ? std::string("forever") : s; };
  log::Debug("[init] db cleanup scheduled",
             {{"events", forever(Opts.RetentionPeriodEvents)}, {"schedules", forever(Opts.RetentionPeriodSchedules)}});

  if (auto ok = initTelemetry(); !ok) return ok;
  log::Debug("[init] server initialized OK");
  return {};
}

Result<void> Server::initScheduler() {
  if (auto ok = schedules_.MakeScheduler(); !ok) return ok;
  tasks_.startService("schedule trigger handler", [this] { serviceScheduleTriggerHandler(); });
  schedules_.StartScheduler();
  return {};
}

// ---- Services ----

void Server::serviceScheduleTriggerHandler() {
  const std::stop_token quit = tasks_.QuitToken();
  while (auto job = schedules_.Fired().Receive(quit)) {
    const std::string& id = job->Identifier;
    if (id == "internal-db-cleanup") {
      tasks_.startTask("db cleanup", [this] { TaskDbRetentionCleanupLocking(); });
    } else if (id == "internal-sync-event") {
      syncEventTriggers();
    } else if (id == "internal-sync-schedule") {
      syncScheduleTriggers();
    } else if (id == "internal-telemetry-default") {
      tasks_.startTask("telemetry:update:default", [this] { TaskSendTelemetryLocking("update", true, false); });
    } else if (id == "internal-telemetry-custom") {
      tasks_.startTask("telemetry:update:custom", [this] { TaskSendTelemetryLocking("update", false, true); });
    } else {
      schedules_.admitScheduleTrigger(id);
    }
    if (quit.stop_requested()) break;
  }
}

void Server::serviceTriggerSyncHandler() {
  const std::stop_token quit = tasks_.QuitToken();
  // The event-trigger queue is a hand-off: a request finds a taker only while a
  // receiver waits on it, so it gets a receiver of its own beside the
  // schedule-sync one. Both end on quit; the service ends when both have.
  utils::Executor eventRequests("event sync", 1);
  const bool receiving = eventRequests.Submit([this, quit] {
    RunGuarded("[service]", "trigger sync handler", [&] {
      while (events_.SyncRequests().Receive(quit)) {
        log::Trace("[sync:triggers:events] requested");
        syncEventTriggers();
        if (quit.stop_requested()) break;
      }
    });
  });
  if (!receiving) log::Error("[service] could not start", {log::Err("no thread free"), {"name", "trigger sync handler"}});
  RunGuarded("[service]", "trigger sync handler", [&] {
    while (schedules_.SyncRequests().Receive(quit)) {
      log::Trace("[sync:triggers:schedules] requested");
      syncScheduleTriggers();
      if (quit.stop_requested()) break;
    }
  });
  eventRequests.Wait();
}

void Server::syncEventTriggers() {
  tasks_.startCoalesced(eventTriggerSyncRuns_, "sync event triggers", [this] { events_.TaskSyncEventTriggersLocking(); });
}

void Server::syncScheduleTriggers() {
  tasks_.startCoalesced(scheduleSyncRuns_, "sync schedule triggers", [this] { schedules_.TaskSyncSchedulerLocking(); });
}

// ---- Shutdown ----

void Server::ShutdownLocking(const std::string& reason) {
  if (IsShuttingDown.exchange(true)) return;
  http_.Close();
  log::Info("[shutdown] initiated", {{"reason", reason}});
  events_.SysEventP("server.shutdown", Data({{"reason", reason.empty() ? std::string("unknown") : reason}}));
  TaskSendTelemetryLocking("end", true, true);

  // Both applications stop at the same time; requests in progress may finish.
  http_.Stop();

  log::Debug("[shutdown] stopping internal scheduler...");
  schedules_.StopScheduler();

  tasks_.StopTasks();
  tasks_.StopServices();
  // Nobody takes sync requests any more: a request still being sent gives up.
  events_.SyncRequests().Close();
  schedules_.SyncRequests().Close();

  log::Debug("[shutdown] stopping event processor...");
  events_.Stop();

  // What is still queued is stored first, so "server.bye" finds room and is last.
  log::Debug("[shutdown] draining events...");
  events_.Drain();
  events_.SysEventP("server.bye", std::make_shared<Json::object_t>());
  events_.Drain();

  // Every run has ended: what the run history holds is written now.
  history_.Stop();

  CacheStats stats = store_.Stats();
  log::Debug("[shutdown] clean store cache",
             {{"items", stats.Items}, {"hit", stats.Hits}, {"miss", stats.Misses}, {"evicted", stats.Evicted}});
  store_.Close();

  // The pool's connections close when its last owner lets go of it (the
  // server's destructor and the start-up sequence); route handlers that
  // outlived the applications' time limit may still be using it now.
  log::Debug("[shutdown] closing db connection...");

  shutdownComplete_.Raise();
  log::Info("[shutdown] bye");
}

}  // namespace quelta::server
