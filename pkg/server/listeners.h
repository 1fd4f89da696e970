#pragma once
// The Listeners: the two HTTP applications (admin, inbound) and the threads that
// serve them, from binding to the orderly stop.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pkg/config/server_opts.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"

namespace quelta::httpserver {
class App;
}  // namespace quelta::httpserver

namespace quelta::server {

// Owns the applications (the inbound one only when listen_address_inbound is set)
// and the listener threads. Lock orders a listener's start against Close: a
// listener binds only while the listeners are open, so one that starts after a
// shutdown began never serves (it would keep the server from ending).
class Listeners {
 public:
  // Told once whether a listener's address is bound (true) or cannot be (false).
  using ListenerBound = std::function<void(bool bound)>;
  // Called with the reason when a listener fails to bind or serve.
  using OnFailure = std::function<void(const std::string& reason)>;

  Listeners(const config::ServerOpts& opts, OnFailure onFailure);
  // Waits for the listener threads.
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  httpserver::App& Admin() { return *admin_; }
  httpserver::App* Inbound() { return inbound_.get(); }  // null when disabled
  bool AdminRunning() const { return adminRunning_; }
  bool InboundRunning() const { return inboundRunning_; }

  // Starts a listener thread per application and waits until each has bound or
  // failed; false when one failed (it has called onFailure then).
  bool Start();
  // One listener in the caller's thread, until its application stops.
  void StartAdminServer(const ListenerBound& bound);
  void StartInboundServer(const ListenerBound& bound);

  // From now on no listener binds.
  void Close();
  // Waits for the listener threads to end.
  void Wait() { threads_.Wait(); }
  // Stops the running applications at the same time (requests in progress may
  // finish within 60 seconds) and waits for them.
  void Stop();

 private:
  void serveApp(httpserver::App& app, std::atomic<bool>& running, const std::string& address,
                const std::string& failure, const ListenerBound& bound);

  const config::ServerOpts& opts_;
  const OnFailure onFailure_;
  std::unique_ptr<httpserver::App> admin_;
  std::unique_ptr<httpserver::App> inbound_;
  std::atomic<bool> adminRunning_{false};
  std::atomic<bool> inboundRunning_{false};
  utils::Executor threads_{"listener", 2};  // one thread per application

  utils::Mutex Lock;
  bool closed_ GUARDED_BY(Lock) = false;
};

}  // namespace quelta::server
