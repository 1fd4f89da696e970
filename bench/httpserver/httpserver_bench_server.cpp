// Serves three routes for load tests of the HTTP layer:
//   GET  /inline     answered on the I/O thread
//   POST /w/:key     answered on a worker (the webhook path: JSON body in, JSON out)
//   GET  /block      answered on a worker after 2 ms of blocking work
// Usage: httpserver_bench_server [port] ; stops on SIGINT or SIGTERM.

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "pkg/httpserver/app.h"

using namespace quelta::httpserver;

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "7090";
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

  App app(AppOptions{});
  Router& r = app.routes();
  r.Get("/inline", [](Context& c) { c.response.SendText(200, "ok"); }, Run::Inline);
  r.Post("/w/:key<regex([A-Za-z0-9_\\-]+)>", [](Context& c) {
    c.response.SendJson(200, "{\"key\":\"" + std::string(c.Param("key")) + "\",\"size\":" +
                                 std::to_string(c.request.body.size()) + "}");
  });
  r.Get("/block", [](Context& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.response.SendText(200, "done");
  });
  if (auto listening = app.Listen("127.0.0.1:" + port); !listening) {
    std::cerr << listening.error().message << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << app.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return app.Shutdown(std::chrono::seconds(60)) ? 0 : 1;
}
