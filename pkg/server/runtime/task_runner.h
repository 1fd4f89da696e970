#pragma once
// The TaskRunner: the server's long-lived services and its short tasks, each on a
// thread of its executor, which shutdown waits to be idle.

#include <functional>
#include <stop_token>
#include <string>

#include "pkg/utils/coalesced_runs.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"

namespace quelta::server {

// Runs `body`, logging instead of letting an exception leave the thread.
void RunGuarded(const std::string& what, const std::string& name, const std::function<void()>& body);

// Owns the two gates (services accepted, tasks accepted), each under its own lock,
// and the two executors that run them. Shared by every thread of the server.
class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Opens both gates (the start of a server).
  void Open();
  // Whether services are accepted (a started server that did not shut down yet).
  bool ServicesOpen() const;

  // Run `body` on a thread of the service / task executor. Return false (and run
  // nothing) when services / tasks are no longer accepted, or the executor has no
  // thread free and no room in its line. No exception leaves the body's thread.
  bool startService(const std::string& name, std::function<void()> body);
  bool startTask(const std::string& name, std::function<void()> body);

  // Starts the task `name` running `sync` through `runs`, unless a run of it is
  // under way, which then runs once more: a sync that skipped itself because
  // another was under way would leave a change unread until the periodic sync;
  // coalesced runs never overlap, so each request is answered by a sync that
  // starts after it.
  void startCoalesced(utils::CoalescedRuns& runs, const std::string& name, std::function<void()> sync);

  // Closes the task gate and waits for every task to end.
  void StopTasks();
  // Closes the service gate, asks the services to stop (QuitToken) and waits for them.
  void StopServices();
  // Requested by StopServices; services end when it is.
  std::stop_token QuitToken() const { return quit_.get_token(); }

 private:
  mutable utils::Mutex serviceLock_;
  bool servicesOpen_ GUARDED_BY(serviceLock_) = false;
  std::stop_source quit_;

  utils::Mutex taskLock_;
  bool tasksOpen_ GUARDED_BY(taskLock_) = false;

  // Services live as long as the server: a handful. Tasks (trigger runs, syncs,
  // clean-ups, telemetry) each ran on a thread of their own: the bound is far
  // above what a server runs at once, so a task starts at once as before.
  // Declared last: destroyed first, so their threads end before the gates go.
  utils::Executor services_{"service", 64};
  utils::Executor tasks_{"task", 1024, 8192};
};

}  // namespace quelta::server
