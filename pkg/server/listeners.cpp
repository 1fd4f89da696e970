// The two HTTP applications and their listener threads.

#include "pkg/server/listeners.h"

#include <chrono>

#include "pkg/core/build_info.h"
#include "pkg/httpserver/app.h"
#include "pkg/jsvm/jsvm.h"
#include "pkg/server/api/request_log.h"
#include "pkg/server/runtime/task_runner.h"
#include "pkg/utils/log.h"
#include "pkg/utils/wait_group.h"

namespace quelta::server {

namespace {

using namespace std::chrono_literals;

// The "60s" in Stop's log line is written out separately and has to follow a change made here.
constexpr auto kAppShutdownLimit = 60s;

httpserver::AppOptions AppSettings(const config::ServerOpts& opts, const std::string& ipHeader,
                                   const std::string& listener) {
  httpserver::AppOptions o;
  o.name = "Quelta Server v" + core::BuildVersion();
  o.server_header = "Quelta";
  o.ip_header = ipHeader;
  o.cors.enabled = opts.EnableCors;  // any origin, credentials, the four headers: the framework's defaults
  // Script garbage is collected after an answer has gone, not while one is made.
  o.after_handler = jsvm::CollectGarbageIfDue;
  o.on_answer = RequestObserver(listener, opts.RequestLog);
  return o;
}

}  // namespace

// Keeps only a reference to opts, which must therefore outlive this object. An empty inbound
// address leaves inbound_ null, and Start and Stop then pass it over.
Listeners::Listeners(const config::ServerOpts& opts, OnFailure onFailure)
    : opts_(opts),
      onFailure_(std::move(onFailure)),
      admin_(std::make_unique<httpserver::App>(AppSettings(opts, opts.HttpIpHeaderAdmin, "admin"))) {
  if (!opts.HttpListenAddressInbound.empty())
    inbound_ = std::make_unique<httpserver::App>(AppSettings(opts, opts.HttpIpHeaderInbound, "inbound"));
}

// Waits without stopping anything, so applications still serving must be stopped first. Lock and
// closed_ are declared after threads_ and so destroyed before it; this wait keeps a listener
// thread from touching them afterwards.
Listeners::~Listeners() { threads_.Wait(); }

bool Listeners::Start() {
  // The listeners bind in their own threads; Start returns once every one is
  // bound or has failed.
  struct Binding {
    utils::WaitGroup pending;
    std::atomic<bool> failed = false;
  };
  // Shared, because each listener thread holds it for as long as it serves, well after Start has
  // returned.
  auto binding = std::make_shared<Binding>();
  auto listen = [this, binding](void (Listeners::*serve)(const ListenerBound&)) {
    binding->pending.Add();
    const bool started = threads_.Submit([this, serve, binding] {
      bool told = false;
      const ListenerBound bound = [&](bool ok) {
        // Only the first report counts: each Add needs exactly one Done, and the bound(false)
        // after serving would otherwise give a second.
        if (told) return;
        told = true;
        if (!ok) binding->failed = true;
        binding->pending.Done();
      };
      RunGuarded("[listener]", "http", [&] { (this->*serve)(bound); });
      bound(false);  // a listener that ended before binding
    });
    // A refused task never runs, so its Done is made up here; otherwise the Wait below would not
    // return.
    if (!started) {
      binding->failed = true;
      binding->pending.Done();
    }
  };
  listen(&Listeners::StartAdminServer);
  if (inbound_) {
    listen(&Listeners::StartInboundServer);
  } else {
    log::Info("inbound server disabled");
  }
  binding->pending.Wait();
  return !binding->failed;
}

void Listeners::StartAdminServer(const ListenerBound& bound) {
  log::Info("starting admin server",
            {{"address", opts_.HttpListenAddressAdmin}, {"cors", opts_.EnableCors}, {"url", opts_.UrlAdmin}});
  serveApp(*admin_, adminRunning_, opts_.HttpListenAddressAdmin, "admin HTTP server error", bound);
}

// Dereferences inbound_, so it may be called only when the inbound application exists.
void Listeners::StartInboundServer(const ListenerBound& bound) {
  log::Info("starting inbound server",
            {{"address", opts_.HttpListenAddressInbound}, {"cors", opts_.EnableCors}, {"url", opts_.UrlInbound}});
  serveApp(*inbound_, inboundRunning_, opts_.HttpListenAddressInbound, "inbound HTTP server error", bound);
}

void Listeners::serveApp(httpserver::App& app, std::atomic<bool>& running, const std::string& address,
                         const std::string& failure, const ListenerBound& bound) {
  Result<void> listened;
  {
    // Check and bind share one hold of Lock, so Close comes either before both, and nothing binds,
    // or after both, with running already set for Stop to see.
    utils::MutexLock guard(Lock);
    if (closed_) {
      bound(false);
      return;
    }
    running = true;
    listened = app.Listen(address);
  }
  // Told before app.Wait, which lasts until the application stops; told later, it would keep Start
  // waiting on a working listener.
  bound(listened.has_value());
  if (listened) app.Wait();
  running = false;
  if (!listened) {
    log::Error(failure, {log::Err(listened.error())});
    onFailure_(failure);
  }
}

void Listeners::Close() {
  utils::MutexLock guard(Lock);
  closed_ = true;
}

// Call Close first, or a listener may still bind after the running flags were read here. Two
// threads let both applications use their 60 seconds side by side, not 120 in a row.
void Listeners::Stop() {
  utils::Executor stopping("listener stop", 2);
  auto stopApp = [&](httpserver::App* app, std::atomic<bool>& running, const char* line) {
    if (!app || !running) return;
    log::Debug(line, {{"timeout", "60s"}});
    if (!stopping.Submit([app] { app->Shutdown(kAppShutdownLimit); })) app->Shutdown(kAppShutdownLimit);
  };
  stopApp(admin_.get(), adminRunning_, "[shutdown] stopping admin HTTP server...");
  stopApp(inbound_.get(), inboundRunning_, "[shutdown] stopping inbound HTTP server...");
  stopping.Wait();
}

}  // namespace quelta::server
