#pragma once
// The TaskRunner: the server's long-lived services and its short tasks, each in a
// thread of its own, counted so that shutdown can wait for them.

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "pkg/server/runtime/guarded_by.h"
#include "pkg/utils/coalesced_runs.h"
#include "pkg/utils/wait_group.h"

namespace quelta::server {

// Runs `body`, logging instead of letting an exception leave the thread.
void RunGuarded(const std::string& what, const std::string& name, const std::function<void()>& body);

// Owns the two gates (services accepted, tasks accepted), each under its own lock,
// and the wait groups of what runs. Shared by every thread of the server.
class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Opens both gates (the start of a server).
  void Open();
  // Whether services are accepted (a started server that did not shut down yet).
  bool ServicesOpen() const;

  // Run `body` in a new thread counted in the service / task wait group. Return
  // false (and run nothing) when services / tasks are no longer accepted. No
  // exception leaves the body's thread.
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
  mutable std::mutex serviceLock_;
  bool servicesOpen_ GUARDED_BY(serviceLock_) = false;
  utils::WaitGroup serviceWg_;
  std::stop_source quit_;

  std::mutex taskLock_;
  bool tasksOpen_ GUARDED_BY(taskLock_) = false;
  utils::WaitGroup taskWg_;
};

}  // namespace quelta::server
