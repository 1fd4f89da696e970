// The server's services and tasks: detached threads counted in wait groups,
// accepted while their gate is open.

#include "pkg/server/runtime/task_runner.h"

#include <exception>
#include <thread>

#include "pkg/utils/log.h"

namespace quelta::server {

void RunGuarded(const std::string& what, const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::Error(what + " failed", {log::Err(e.what()), {"name", name}});
  } catch (...) {
    log::Error(what + " failed", {log::Err("unknown exception"), {"name", name}});
  }
}

namespace {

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

}  // namespace

void TaskRunner::Open() {
  {
    std::lock_guard g(serviceLock_);
    servicesOpen_ = true;
  }
  std::lock_guard g(taskLock_);
  tasksOpen_ = true;
}

bool TaskRunner::ServicesOpen() const {
  std::lock_guard g(serviceLock_);
  return servicesOpen_;
}

bool TaskRunner::startService(const std::string& name, std::function<void()> body) {
  std::lock_guard g(serviceLock_);
  if (!servicesOpen_) {
    log::Trace("[service] skipped", {{"name", name}});
    return false;
  }
  log::Trace("[service] starting", {{"name", name}});
  return StartCounted(serviceWg_, "[service]", name, std::move(body), "[service] stopped");
}

bool TaskRunner::startTask(const std::string& name, std::function<void()> body) {
  std::lock_guard g(taskLock_);
  if (!tasksOpen_) {
    log::Trace("[task] skipped", {{"name", name}});
    return false;
  }
  log::Trace("[task] starting", {{"name", name}});
  return StartCounted(taskWg_, "[task]", name, std::move(body), "[task] done");
}

void TaskRunner::startCoalesced(utils::CoalescedRuns& runs, const std::string& name, std::function<void()> sync) {
  if (!runs.Begin()) return;
  const bool started = startTask(name, [&runs, name, sync = std::move(sync)] {
    do {
      RunGuarded("[task]", name, sync);
    } while (runs.RunAgain());
  });
  if (!started) runs.Abandon();
}

void TaskRunner::StopTasks() {
  {
    std::lock_guard g(taskLock_);
    tasksOpen_ = false;
  }
  log::Debug("[shutdown] waiting for workers to finish...");
  taskWg_.Wait();
}

void TaskRunner::StopServices() {
  {
    std::lock_guard g(serviceLock_);
    servicesOpen_ = false;
  }
  log::Debug("[shutdown] stopping services...");
  quit_.request_stop();
  serviceWg_.Wait();
}

}  // namespace quelta::server
