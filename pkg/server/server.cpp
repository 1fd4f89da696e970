// The server's life cycle: creation, start, the two services, the task runner,
// the HTTP applications and their listeners, and the orderly shutdown.

#include "pkg/server/server.h"

#include <chrono>
#include <exception>
#include <thread>

#include "pkg/core/build_info.h"
#include "pkg/httpserver/app.h"
#include "pkg/jsvm/jsvm.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kEventLoopConfirmLimit = 5s;
constexpr auto kAppShutdownLimit = 60s;
constexpr auto kScheduleRunSpacing = 4s;

// Runs `body`, logging instead of letting an exception leave the thread.
void RunGuarded(const std::string& what, const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::Error(what + " failed", {log::Err(e.what()), {"name", name}});
  } catch (...) {
    log::Error(what + " failed", {log::Err("unknown exception"), {"name", name}});
  }
}

// Starts `body` in a detached thread counted in `wg`; false when no thread
// could be made (then `wg` is left as it was). `wg` is taken off before
// `endLine` is logged, so the waiter may go on while the line is written.
bool StartCounted(utils::WaitGroup& wg, const std::string& kind, const std::string& name,
                  std::function<void()> body, const char* endLine) {
  wg.Add();
  try {
    std::thread([&wg, kind, name, endLine, body = std::move(body)] {
      {
        utils::WaitGroupDone done(wg);
        RunGuarded(kind, name, body);
      }
      log::Trace(endLine, {{"name", name}});
    }).detach();
    return true;
  } catch (const std::exception& e) {
    wg.Done();
    log::Error(kind + " could not start", {log::Err(e.what()), {"name", name}});
    return false;
  }
}

std::shared_ptr<Json::object_t> Data(std::initializer_list<std::pair<const std::string, Json>> items) {
  return std::make_shared<Json::object_t>(items);
}

httpserver::AppOptions AppSettings(const config::ServerOpts& opts, const std::string& ipHeader) {
  httpserver::AppOptions o;
  o.name = "Quelta Server v" + core::BuildVersion();
  o.server_header = "Quelta";
  o.ip_header = ipHeader;
  o.cors.enabled = opts.EnableCors;  // any origin, credentials, the four headers: the framework's defaults
  // Script garbage is collected after an answer has gone, not while one is made.
  o.after_handler = jsvm::CollectGarbageIfDue;
  return o;
}

}  // namespace

// ---- Creation ----

Server::Server(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps)
    : Db(std::move(db)),
      Opts(opts),
      ChSchedulerSync(std::make_shared<utils::Channel<bool>>(kSchedulerSyncCapacity)),
      ChSchedulerTrigger(std::make_shared<scheduler::TriggerQueue>(kSchedulerTriggerCapacity)),
      ChEventTriggerSync(std::make_shared<utils::Channel<bool>>(kEventTriggerSyncCapacity)),
      ChEventInbound(std::make_shared<utils::Channel<events::TEvent>>(kEventInboundCapacity)),
      Clock(deps.Clock ? *deps.Clock : utils::SystemClock()),
      DefaultTelemetry(std::move(deps.DefaultTelemetry)) {
  facilities_ = makeEngine2Facilities();
}

std::unique_ptr<Server> CreateServer(std::shared_ptr<db::Pool> db, const config::ServerOpts& opts, ServerDeps deps) {
  std::unique_ptr<Server> s(new Server(std::move(db), opts, deps));
  if (auto ok = s->initStoreCache(); !ok) log::Error("[server] store cache not built", {log::Err(ok.error())});
  s->initAppAdmin();
  if (!s->Opts.HttpListenAddressInbound.empty()) s->initAppInbound();
  return s;
}

Server::~Server() {
  // A started server that nobody shut down is shut down now, so no thread
  // outlives the object.
  bool started;
  {
    std::lock_guard g(ServiceLock);
    started = ServiceIsRunning;
  }
  if (started) {
    ShutdownLocking("server destroyed");
    ChShutdownComplete.Wait();  // also when another thread's shutdown is still under way
  }
  ListenerWg.Wait();
  if (EventLoopThread.joinable()) {
    ChEventClose.Raise();
    EventLoopThread.join();
  }
}

void Server::initAppAdmin() {
  AppAdmin = std::make_unique<httpserver::App>(AppSettings(Opts, Opts.HttpIpHeaderAdmin));
  addRoutesAdmin();
}

void Server::initAppInbound() {
  AppInbound = std::make_unique<httpserver::App>(AppSettings(Opts, Opts.HttpIpHeaderInbound));
  addRoutesInbound();
}

// ---- Start ----

Result<void> Server::Start() {
  if (!Db) return Fail("cannot start, server database connection not initialized");
  if (IsShuttingDown) return Fail("cannot start, server is shutting down");
  if (InstanceId.empty()) return Fail("cannot start, no instance ID");
  if (auto ok = InitInternal(); !ok) return ok;

  // The listeners bind in their own threads; the server is ready once every one
  // is bound. One that cannot bind shuts the server down with its failure as the
  // reason, and the start then ends without the ready event, line and telemetry
  // (the caller sees that shutdown complete).
  struct Binding {
    utils::WaitGroup pending;
    std::atomic<bool> failed = false;
  };
  auto binding = std::make_shared<Binding>();
  auto listen = [this, binding](void (Server::*serve)(const ListenerBound&)) {
    ListenerWg.Add();
    binding->pending.Add();
    std::thread([this, serve, binding] {
      utils::WaitGroupDone done(ListenerWg);
      bool told = false;
      const ListenerBound bound = [&](bool ok) {
        if (told) return;
        told = true;
        if (!ok) binding->failed = true;
        binding->pending.Done();
      };
      RunGuarded("[listener]", "http", [&] { (this->*serve)(bound); });
      bound(false);  // a listener that ended before binding
    }).detach();
  };
  listen(&Server::StartAdminServer);
  if (AppInbound) {
    listen(&Server::StartInboundServer);
  } else {
    log::Info("inbound server disabled");
  }
  binding->pending.Wait();
  if (binding->failed) return {};

  SysEventP("server.ready", Data({{"build_version", core::BuildVersion()},
                                  {"build_time", core::BuildTime()},
                                  {"build_commit", core::BuildCommit()}}));
  log::Info("ready to flow 🟢");
  TaskSendTelemetryLocking("begin", true, true);
  chStartupComplete.Raise();
  return {};
}

Result<void> Server::InitInternal() {
  {
    std::lock_guard g(ServiceLock);
    ServiceIsRunning = true;
  }
  {
    std::lock_guard g(TaskLock);
    TaskIsRunning = true;
  }

  TaskDbRetentionCleanupLocking();

  EventLoopThread = std::thread([this] { RunGuarded("[events]", "event loop", [this] { EventHandlerLoop(); }); });
  if (!ChEventOpen.WaitFor(kEventLoopConfirmLimit)) {
    return Fail("event processor did not confirm startup within 5 seconds");
  }

  TaskSyncEventTriggersLocking();
  if (auto ok = initScheduler(); !ok) return ok;
  TaskSyncSchedulerLocking();
  startService("trigger sync handler", [this] { serviceTriggerSyncHandler(); });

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
    if (auto ok = Scheduler->AddOrUpdateJob(job); !ok) return Fail(j.failure, ok.error());
  }

  auto forever = [](const std::string& s) { return s.empty() ? std::string("forever") : s; };
  log::Debug("[init] db cleanup scheduled",
             {{"events", forever(Opts.RetentionPeriodEvents)}, {"schedules", forever(Opts.RetentionPeriodSchedules)}});

  if (auto ok = initTelemetry(); !ok) return ok;
  log::Debug("[init] server initialized OK");
  return {};
}

Result<void> Server::initScheduler() {
  auto made = scheduler::NewScheduler(kSchedulerConcurrency, ChSchedulerTrigger, Clock);
  if (!made) return std::unexpected(made.error());
  {
    // The schedule-creation facility reads Scheduler under Lock while event
    // runs may already be going on.
    std::unique_lock g(Lock);
    Scheduler = std::move(*made);
  }
  startService("schedule trigger handler", [this] { serviceScheduleTriggerHandler(); });
  Scheduler->Start();
  log::Debug("[scheduler] started");
  return {};
}

// ---- Services and tasks ----

bool Server::startService(const std::string& name, std::function<void()> body) {
  std::lock_guard g(ServiceLock);
  if (!ServiceIsRunning) {
    log::Trace("[service] skipped", {{"name", name}});
    return false;
  }
  log::Trace("[service] starting", {{"name", name}});
  return StartCounted(ServiceWg, "[service]", name, std::move(body), "[service] stopped");
}

bool Server::startTask(const std::string& name, std::function<void()> body) {
  std::lock_guard g(TaskLock);
  if (!TaskIsRunning) {
    log::Trace("[task] skipped", {{"name", name}});
    return false;
  }
  log::Trace("[task] starting", {{"name", name}});
  return StartCounted(TaskWg, "[task]", name, std::move(body), "[task] done");
}

void Server::serviceScheduleTriggerHandler() {
  const std::stop_token quit = ServiceChQuit.get_token();
  while (auto job = ChSchedulerTrigger->Receive(quit)) {
    const std::string& id = job->Identifier;
    if (id == "internal-db-cleanup") {
      startTask("db cleanup", [this] { TaskDbRetentionCleanupLocking(); });
    } else if (id == "internal-sync-event") {
      requestSync(EventTriggerSyncRuns, "sync event triggers", &Server::TaskSyncEventTriggersLocking);
    } else if (id == "internal-sync-schedule") {
      requestSync(ScheduleSyncRuns, "sync schedule triggers", &Server::TaskSyncSchedulerLocking);
    } else if (id == "internal-telemetry-default") {
      startTask("telemetry:update:default", [this] { TaskSendTelemetryLocking("update", true, false); });
    } else if (id == "internal-telemetry-custom") {
      startTask("telemetry:update:custom", [this] { TaskSendTelemetryLocking("update", false, true); });
    } else {
      admitScheduleTrigger(id);
    }
    if (quit.stop_requested()) break;
  }
}

void Server::admitScheduleTrigger(const std::string& id) {
  std::unique_lock g(Lock);
  if (ScheduleJobLocks.contains(id)) {
    log::Debug("[scheduler:trigger] ignored, currently running", {{"id", id}});
    return;
  }
  const utils::TimePoint now = Clock.Now();
  if (auto last = ScheduleJobLastRuns.find(id); last != ScheduleJobLastRuns.end() && now - last->second < kScheduleRunSpacing) {
    log::Debug("[scheduler:trigger] ignored, ran within last 4 seconds", {{"id", id}});
    return;
  }
  ScheduleJobLocks[id] = true;
  ScheduleJobLastRuns[id] = now;
  const bool started = startTask("schedule trigger", [this, id] {
    RunGuarded("[task]", "schedule trigger", [&] { TaskRunScheduleTriggerLocking(id); });
    std::unique_lock done(Lock);
    ScheduleJobLocks.erase(id);
  });
  if (!started) ScheduleJobLocks.erase(id);
}

void Server::serviceTriggerSyncHandler() {
  const std::stop_token quit = ServiceChQuit.get_token();
  // The event-trigger queue is a hand-off: a request finds a taker only while a
  // receiver waits on it, so it gets a receiver of its own beside the
  // schedule-sync one. Both end on quit; the service ends when both have.
  std::thread eventRequests([this, quit] {
    RunGuarded("[service]", "trigger sync handler", [&] {
      while (ChEventTriggerSync->Receive(quit)) {
        log::Trace("[sync:triggers:events] requested");
        requestSync(EventTriggerSyncRuns, "sync event triggers", &Server::TaskSyncEventTriggersLocking);
        if (quit.stop_requested()) break;
      }
    });
  });
  RunGuarded("[service]", "trigger sync handler", [&] {
    while (ChSchedulerSync->Receive(quit)) {
      log::Trace("[sync:triggers:schedules] requested");
      requestSync(ScheduleSyncRuns, "sync schedule triggers", &Server::TaskSyncSchedulerLocking);
      if (quit.stop_requested()) break;
    }
  });
  eventRequests.join();
}

// A sync that skipped itself because another was under way would leave a
// change unread until the periodic sync; coalesced runs never overlap, so each
// request is answered by a sync that starts after it.
void Server::requestSync(utils::CoalescedRuns& runs, const std::string& name, void (Server::*sync)()) {
  if (!runs.Begin()) return;
  const bool started = startTask(name, [this, &runs, name, sync] {
    do {
      RunGuarded("[task]", name, [&] { (this->*sync)(); });
    } while (runs.RunAgain());
  });
  if (!started) runs.Abandon();
}

bool Server::SendEventTriggerSyncRequest() {
  if (ChEventTriggerSync->Send(true)) return true;
  log::Warn("[sync:triggers:events] request refused, service stopped");
  return false;
}

bool Server::SendScheduleSyncRequest() {
  if (ChSchedulerSync->Send(true)) return true;
  log::Warn("[sync:triggers:schedules] request refused, service stopped");
  return false;
}

// ---- Listeners ----

void Server::StartAdminServer(const ListenerBound& bound) {
  log::Info("starting admin server",
            {{"address", Opts.HttpListenAddressAdmin}, {"cors", Opts.EnableCors}, {"url", Opts.UrlAdmin}});
  serveApp(*AppAdmin, IsAdminRunning, Opts.HttpListenAddressAdmin, "admin HTTP server error", bound);
}

void Server::StartInboundServer(const ListenerBound& bound) {
  log::Info("starting inbound server",
            {{"address", Opts.HttpListenAddressInbound}, {"cors", Opts.EnableCors}, {"url", Opts.UrlInbound}});
  serveApp(*AppInbound, IsInboundRunning, Opts.HttpListenAddressInbound, "inbound HTTP server error", bound);
}

void Server::serveApp(httpserver::App& app, std::atomic<bool>& running, const std::string& address,
                      const std::string& failure, const ListenerBound& bound) {
  Result<void> listened;
  {
    // Under Lock, so a shutdown either finds this listener running (and stops it)
    // or comes first, and then the listener never binds: one that started after
    // the other failed would otherwise serve on and keep the server from ending.
    std::unique_lock guard(Lock);
    if (IsShuttingDown) {
      bound(false);
      return;
    }
    running = true;
    listened = app.Listen(address);
  }
  bound(listened.has_value());
  if (listened) app.Wait();
  running = false;
  if (!listened) {
    log::Error(failure, {log::Err(listened.error())});
    ShutdownLocking(failure);
  }
}

// ---- Shutdown ----

void Server::ShutdownLocking(const std::string& reason) {
  {
    std::unique_lock g(Lock);
    if (IsShuttingDown) return;
    IsShuttingDown = true;
  }
  log::Info("[shutdown] initiated", {{"reason", reason}});
  SysEventP("server.shutdown", Data({{"reason", reason.empty() ? std::string("unknown") : reason}}));
  TaskSendTelemetryLocking("end", true, true);

  // Both applications stop at the same time; requests in progress may finish.
  std::vector<std::thread> stopping;
  auto stopApp = [&](httpserver::App* app, std::atomic<bool>& running, const char* line) {
    if (!app || !running) return;
    log::Debug(line, {{"timeout", "60s"}});
    stopping.emplace_back([app] { app->Shutdown(kAppShutdownLimit); });
  };
  stopApp(AppAdmin.get(), IsAdminRunning, "[shutdown] stopping admin HTTP server...");
  stopApp(AppInbound.get(), IsInboundRunning, "[shutdown] stopping inbound HTTP server...");
  for (auto& t : stopping) t.join();

  log::Debug("[shutdown] stopping internal scheduler...");
  if (Scheduler) {
    if (auto ok = Scheduler->Stop(); !ok) {
      log::Warn("[shutdown] failed to shutdown scheduler2: " + ok.error().message);
    }
  }

  {
    std::lock_guard g(TaskLock);
    TaskIsRunning = false;
  }
  log::Debug("[shutdown] waiting for workers to finish...");
  TaskWg.Wait();

  {
    std::lock_guard g(ServiceLock);
    ServiceIsRunning = false;
  }
  log::Debug("[shutdown] stopping services...");
  ServiceChQuit.request_stop();
  ServiceWg.Wait();
  // Nobody takes sync requests any more: a request still being sent gives up.
  ChEventTriggerSync->Close();
  ChSchedulerSync->Close();

  log::Debug("[shutdown] stopping event processor...");
  ChEventClose.Raise();
  // A loop that never started has nothing to confirm.
  if (EventLoopThread.joinable() && !ChEventCloseConfirmed.WaitFor(kEventLoopConfirmLimit)) {
    log::Warn("[shutdown] event processor did not confirm shutdown within 5 seconds");
  }

  log::Debug("[shutdown] finishing in-flight event processing...");
  EventProcessorWg.Wait();

  SysEventP("server.bye", std::make_shared<Json::object_t>());
  log::Debug("[shutdown] draining events...");
  while (auto event = ChEventInbound->TryReceive()) {
    RunGuarded("[events]", "drain", [&] { eventProcess(*event); });
    std::this_thread::sleep_for(50ms);
  }

  if (StoreCache) {
    CacheStats stats = StoreCache->Stats();
    log::Debug("[shutdown] clean store cache",
               {{"items", stats.Items}, {"hit", stats.Hits}, {"miss", stats.Misses}, {"evicted", stats.Evicted}});
    StoreCache->Close();
  }

  // The pool's connections close when its last owner lets go of it (the
  // server's destructor and the start-up sequence); route handlers that
  // outlived the applications' time limit may still be using it now.
  log::Debug("[shutdown] closing db connection...");

  ChShutdownComplete.Raise();
  log::Info("[shutdown] bye");
}

}  // namespace quelta::server
