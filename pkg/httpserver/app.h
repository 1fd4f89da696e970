#pragma once
// An HTTP/1.1 server application: a route table served on one address by a
// set of I/O threads, with blocking handlers on a worker pool.
//
//   App app(AppOptions{.ip_header = "X-Forwarded-For"});
//   Router& r = app.routes();
//   r.All(R"(/w/:key<regex([A-Za-z0-9_\-]+)>)", [&](Context& c) { ... c.response.SendJson(200, text); });
//   auto admin = r.Group("/api/admin", checkBearer);     // checkBearer answers 401 or calls c.Next()
//   admin.Get("/flows/:id", [&](Context& c) { auto id = c.Param("id"); ... });
//   r.Prefix("/", StaticTree({"/", "dist", "index.html", find}), Run::Inline);
//   if (auto ok = app.Listen("127.0.0.1:7001"); !ok) { log(ok.error().message); exit(1); }
//   ... app.Shutdown(std::chrono::seconds(60));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/router.h"
#include "pkg/utils/error.h"

namespace quelta::httpserver {

// Cross-origin handling, applied before every route of the application.
struct CorsOptions {
  bool enabled = false;
  // Origins allowed; empty (or holding "*") allows every origin. The request's
  // own origin is sent back as the allowed one.
  std::vector<std::string> allowed_origins;
  std::string allow_methods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  std::string allow_headers = "Origin, Content-Type, Accept, Authorization";
  bool allow_credentials = true;
};

struct AppOptions {
  std::string name = "http";       // names the application in log lines
  // Each runs its own event loop (0: one per processor the process may use, at
  // most 4).
  size_t io_threads = 0;
  // Threads for blocking handlers: `core_workers` from the start (0: one per
  // usable processor, at least 4), more up to `workers` only while queued requests wait
  // behind handlers that block (see WorkerPool). The bound is high because
  // handlers may wait long (a flow calling a slow server waits up to 20 s) and an
  // idle thread costs little; requests are queued per path (see WorkerPool's lanes).
  size_t workers = 512;
  size_t core_workers = 0;
  // Runs on a worker after each handler it ran, once the answer is on its way
  // to the client: upkeep that should not delay an answer.
  std::function<void()> after_handler;
  size_t worker_queue = 4096;      // requests waiting for a worker; beyond it 503
  size_t body_limit = 4194304;     // larger request bodies answer 413
  size_t header_limit = 4096;      // a larger request head answers 431
  // Time a client has to send a complete request (also the idle time allowed
  // between requests on a kept-alive connection) and to take the answer; the
  // connection is closed when it runs out. Handlers themselves have no limit.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Once shutdown has begun, how long a kept-alive connection waiting for its next
  // request stays open: a request arriving meanwhile is still answered (with
  // "Connection: close"). A client that sent it just before seeing the close would
  // otherwise lose it.
  std::chrono::milliseconds idle_grace{std::chrono::milliseconds(500)};
  // Called once per answer to a request that was read, on the thread that made
  // the answer, before it is written, with the time since the request was read:
  // for the request log and metrics. It should be quick; an exception it throws
  // is ignored. Requests refused unread (400, 413, 431) are not reported.
  std::function<void(const Context&, std::chrono::nanoseconds)> on_answer;
  std::string server_header = "Quelta";  // the "Server" header of every answer; empty sends none
  std::string ip_header;                 // proxy header with the client address; empty: the peer
  CorsOptions cors;
};

// One HTTP application. Register routes on routes() first, then Listen; the
// route table must not change afterwards. Listen, Wait and Shutdown may be
// called from different threads.
//
// Every handler runs inside a catch-all: an exception answers 500 "Internal
// Server Error" and is logged. Requests are answered one after another on each
// kept-alive connection; connections are served side by side.
class App {
 public:
  explicit App(AppOptions options);
  // Shuts down with a limit of one second if still running, and waits for
  // handlers still running on workers.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Router& routes();
  const AppOptions& options() const;

  // Binds "host:port" (":port" or "0.0.0.0:port" for every interface,
  // "[::1]:port" for IPv6; port 0 picks a free one) and starts serving;
  // returns once the socket listens. Fails with "listen tcp <address>: <reason>"
  // when the address cannot be bound (in use, not local, malformed), with the
  // route table's error when it has one, and when called a second time.
  Result<void> Listen(std::string_view address);
  // The bound port once listening; 0 before.
  uint16_t port() const;
  // Blocks until a shutdown has finished (at once when it already has).
  void Wait();
  // Stops accepting (new connections are refused) and answers everything on
  // the connections it has with "Connection: close": requests in progress, and
  // requests arriving on idle kept-alive connections during the options'
  // `idle_grace`, after which idle connections are closed. Requests are
  // answered for up to `limit`, then every connection is closed anyway. Returns true when all finished in time; then
  // no thread of the application is left. On false, handlers still running on
  // workers finish in the background and are waited for by the destructor.
  // Later calls wait for the first one and return its result. Never call it
  // from a handler: it waits for the handlers to end.
  bool Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelta::httpserver
