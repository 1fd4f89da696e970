// The server's services and tasks: work on two executors, accepted while their
// gate is open.

#include "pkg/server/runtime/task_runner.h"

#include <exception>

#include "pkg/utils/log.h"

namespace quelta::server {

// Catching by reference to std::exception keeps the thrown text for the log; the second handler
// takes whatever else is thrown, so a body that throws an int is logged as "unknown exception".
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

// Submits `body` to `executor`, logged under `kind`; false when the executor
// refused it (no thread free and its line full, or no thread to be had).
bool StartOn(utils::Executor& executor, const std::string& kind, const std::string& name,
             std::function<void()> body, const char* endLine) {
  // The lambda owns copies of `kind` and `name` because it may run after this call has returned.
  // `endLine` is kept as a bare pointer, so it must outlive the body; the callers here pass string
  // literals.
  const bool started = executor.Submit([kind, name, endLine, body = std::move(body)] {
    RunGuarded(kind, name, body);
    // Reached after a body that threw as well, since RunGuarded swallows the exception.
    log::Trace(endLine, {{"name", name}});
  });
  if (!started) log::Error(kind + " could not start", {log::Err("no thread free"), {"name", name}});
  return started;
}

}  // namespace

void TaskRunner::Open() {
  {
    utils::MutexLock g(serviceLock_);
    servicesOpen_ = true;
  }
  utils::MutexLock g(taskLock_);
  tasksOpen_ = true;
}

bool TaskRunner::ServicesOpen() const {
  utils::MutexLock g(serviceLock_);
  return servicesOpen_;
}

bool TaskRunner::startService(const std::string& name, std::function<void()> body) {
  utils::MutexLock g(serviceLock_);
  if (!servicesOpen_) {
    log::Trace("[service] skipped", {{"name", name}});
    return false;
  }
  log::Trace("[service] starting", {{"name", name}});
  // Submitted with the gate lock still held: once StopServices has closed the gate, each accepted
  // body is already with the executor, and its Wait cannot miss one.
  return StartOn(services_, "[service]", name, std::move(body), "[service] stopped");
}

bool TaskRunner::startTask(const std::string& name, std::function<void()> body) {
  utils::MutexLock g(taskLock_);
  if (!tasksOpen_) {
    log::Trace("[task] skipped", {{"name", name}});
    return false;
  }
  log::Trace("[task] starting", {{"name", name}});
  return StartOn(tasks_, "[task]", name, std::move(body), "[task] done");
}

void TaskRunner::startCoalesced(utils::CoalescedRuns& runs, const std::string& name, std::function<void()> sync) {
  if (!runs.Begin()) return;
  // The task keeps a reference to `runs`, which must therefore live until the task ends.
  const bool started = startTask(name, [&runs, name, sync = std::move(sync)] {
    do {
      // Guarded on each pass, so a sync that throws still reaches RunAgain and a request made
      // meanwhile is not lost.
      RunGuarded("[task]", name, sync);
    } while (runs.RunAgain());
  });
  // Begin has already marked a run as under way; without this, later requests would wait on a run
  // that never comes.
  if (!started) runs.Abandon();
}

void TaskRunner::StopTasks() {
  {
    utils::MutexLock g(taskLock_);
    tasksOpen_ = false;
  }
  log::Debug("[shutdown] waiting for workers to finish...");
  tasks_.Wait();
}

void TaskRunner::StopServices() {
  {
    utils::MutexLock g(serviceLock_);
    servicesOpen_ = false;
  }
  log::Debug("[shutdown] stopping services...");
  // Must come before the Wait, which would otherwise block on services that end only when the
  // token is requested.
  quit_.request_stop();
  services_.Wait();
}

}  // namespace quelta::server
