#pragma once
// The job runner under the scheduler: keeps tasks with their timing (an interval,
// a cron expression or one run), and runs each task when it is due on a fixed set
// of worker threads.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/utils/clock.h"
#include "pkg/utils/cron.h"
#include "pkg/utils/error.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"

namespace quelta::scheduler {

// When a task runs.
struct TaskTiming {
  enum class Kind { kInterval, kCron, kOnce };

  Kind kind = Kind::kOnce;
  std::chrono::nanoseconds interval{0};        // kInterval: first run one interval after adding
  std::optional<utils::CronSchedule> cron;     // kCron
  std::optional<utils::TimePoint> start_at;    // kOnce: none runs at once

  static TaskTiming Every(std::chrono::nanoseconds interval);
  static TaskTiming Cron(utils::CronSchedule cron);
  static TaskTiming Once(std::optional<utils::TimePoint> start_at);

  bool operator==(const TaskTiming&) const = default;
};

struct TaskOptions {
  // A run that becomes due while the task's previous run is still waiting or
  // running is skipped; the task waits for its next due time.
  bool singleton = false;
  // Runs when a singleton's run is skipped (under the scheduler's lock: it must
  // not call back into it), so that the skip can be reported.
  std::function<void()> on_skip;
};

// Runs tasks at their due times with at most `max_concurrency` runs at once. A
// run that becomes due while every worker is busy waits for a free worker (it is
// not skipped). May be shared between threads; tasks run without any of its
// locks held and may call Add, Update and Remove. Exceptions thrown by a task are
// swallowed.
class TaskScheduler {
 public:
  TaskScheduler(int max_concurrency, const utils::Clock& clock);
  ~TaskScheduler();  // shuts down
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Starts the timer and the workers; nothing runs before. Starting a running
  // scheduler does nothing. Runs that fell due while stopped run at once (once).
  void Start() EXCLUDES(mutex_);

  // Stops the timer and the workers and waits for running tasks to end; runs
  // still waiting for a worker are dropped. Tasks and their timing are kept, so
  // Start may follow. Fails with "task scheduler cannot shut down from its own
  // thread" when called from a task (it would wait for itself).
  Result<void> Shutdown() EXCLUDES(mutex_);

  // Adds a task and returns its id (a new UUID text). Fails with "task has no
  // function" or "task interval must be positive".
  Result<std::string> Add(TaskTiming timing, std::function<void()> task, TaskOptions options)
      EXCLUDES(mutex_);

  // Replaces the timing, function and options of a task; the id stays. An
  // unchanged timing keeps the task's next due time, a changed one is counted
  // afresh from now. Fails with "task not found" or as Add does.
  Result<void> Update(const std::string& id, TaskTiming timing, std::function<void()> task,
                      TaskOptions options) EXCLUDES(mutex_);

  // Removes a task; a run already started goes on, one waiting for a worker is
  // dropped. Removing an unknown id does nothing.
  void Remove(const std::string& id) EXCLUDES(mutex_);

  // When the task is due next; nothing for an unknown task or a one-run task
  // that has run.
  std::optional<utils::TimePoint> NextRun(const std::string& id) const EXCLUDES(mutex_);

  // Whether a run of the task is waiting for a worker or running (a singleton
  // task skips its due times meanwhile). False for an unknown task.
  bool Busy(const std::string& id) const EXCLUDES(mutex_);

 private:
  struct Entry {
    TaskTiming timing;
    std::shared_ptr<const std::function<void()>> task;
    TaskOptions options;
    std::optional<utils::TimePoint> next;
    int active = 0;  // runs waiting for a worker or running
  };

  static Result<void> Check(const TaskTiming& timing, const std::function<void()>& task);
  std::optional<utils::TimePoint> FirstRun(const TaskTiming& timing, utils::TimePoint now) const;
  static std::optional<utils::TimePoint> FollowingRun(const TaskTiming& timing,
                                                      utils::TimePoint due, utils::TimePoint now);
  void TimerLoop() EXCLUDES(mutex_);
  // Hands every run now due to the workers, then waits until the next due time
  // or a change of the table.
  void QueueDueRunsAndWait(utils::MutexLock& lock) REQUIRES(mutex_);
  void WorkerLoop() EXCLUDES(mutex_);

  const int max_concurrency_;
  const utils::Clock& clock_;

  mutable utils::Mutex mutex_;
  utils::CondVar timer_wake_;
  utils::CondVar work_ready_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::deque<std::string> ready_ GUARDED_BY(mutex_);  // ids of runs waiting for a worker
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The timer and the workers; declared last, so its threads end first.
  utils::Executor threads_;
};

}  // namespace quelta::scheduler
