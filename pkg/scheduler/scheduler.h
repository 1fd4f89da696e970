#pragma once
// The server's job scheduler: a table of jobs by the caller's identifier (cron,
// "@every", fixed-interval and once-off jobs), checked before they reach the task
// runner, and handed back on the caller's trigger queue each time they fire. It
// never runs work itself: the server decides what a fired job means.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/scheduler/task_scheduler.h"
#include "pkg/utils/channel.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/mutex.h"
#include "pkg/utils/times.h"

namespace quelta::scheduler {

// One scheduled job, passed and kept by value. Exactly one of `Cron`, `Once` and
// `Duration` is set; `After` and `Before` only matter for once-off jobs.
struct Job {
  std::string Identifier;  // the caller's key: schedule trigger ids, "internal-..." jobs
  std::string Cron;        // five-field expression or "@every <duration>"
  bool Once = false;
  std::chrono::nanoseconds Duration{0};   // interval of an interval job
  std::optional<utils::TimePoint> After;  // once-off: when it fires (past: at once)
  std::optional<utils::TimePoint> Before; // once-off: no longer accepted after this
  std::string internalIdentifier;         // id of the runner's task, set when first added
  bool Removed = false;  // on a fired once-off job: it left the scheduler as it fired

  bool operator==(const Job&) const = default;
};

// Queue on which fired jobs are handed to the caller.
using TriggerQueue = utils::Channel<Job>;

// The job scheduler. AddOrUpdateJob, RemoveJob and the read-only methods may be
// called from any thread, also while the caller holds its own locks (the
// scheduler never calls back into the caller). Start and Stop are meant for one
// start-up and one shutdown sequence and are not guarded against each other.
class Scheduler {
 public:
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the task runner; nothing fires before. Starting a started scheduler
  // does nothing.
  void Start();

  // Ends the firings waiting for room on the trigger queue, then shuts the task
  // runner down, waiting for its threads. A scheduler that is not started
  // returns success at once. When the runner cannot shut down its error is
  // returned and the scheduler counts as started.
  Result<void> Stop();

  // Adds a job or replaces the job with the same identifier. Refusals, checked in
  // this order: "job does not have an identifier", "job must specify either cron,
  // once or duration", "duration jobs cannot have cron or once", "job duration
  // must be at least 60 seconds", "cron jobs cannot have once or duration",
  // "invalid cron spec", "job cannot be scheduled with expiry in the past", "job
  // cannot be scheduled with delay smaller than expiry"; nothing changes then. A
  // replaced job keeps its internal identifier, and keeps its next due time when
  // its timing did not change.
  Result<void> AddOrUpdateJob(Job job);

  // Takes a job out. Fails with "job does not exist" for an unknown identifier.
  Result<void> RemoveJob(const std::string& identifier);

  bool Started() const;
  // A copy of the job kept under `identifier`, or nothing.
  std::optional<Job> GetJob(const std::string& identifier) const;
  // The identifiers of all jobs held, copied under the lock.
  std::vector<std::string> JobIdentifiers() const;
  size_t JobCount() const;
  // When the job fires next; nothing for an unknown job or a once-off job whose
  // firing is on its way to the trigger queue.
  std::optional<utils::TimePoint> NextRun(const std::string& identifier) const;

 private:
  friend Result<std::unique_ptr<Scheduler>> NewScheduler(int, std::shared_ptr<TriggerQueue>,
                                                         const utils::Clock&);

  Scheduler(int max_concurrency, std::shared_ptr<TriggerQueue> trigger, const utils::Clock& clock);

  // The runner's timing for a job. Fails with "failed to parse duration %s: %s"
  // or "duration must be at least 5 seconds" for a bad "@every", or the cron
  // parser's text.
  Result<TaskTiming> getInternalJobDef(const Job& job) const;
  std::function<void()> TaskFor(const std::string& identifier);
  // Hands the job due under `identifier` to the caller's queue.
  void Fire(const std::string& identifier);

  const int maxConcurrency;
  const std::shared_ptr<TriggerQueue> ChTrigger;
  const utils::Clock& clock_;
  TaskScheduler internalScheduler;
  std::atomic<bool> started_ = false;

  // Requested by Stop: a firing waiting for room on the trigger queue gives up.
  // Replaced by Start, before any firing.
  std::stop_source stop_;

  mutable utils::Mutex Lock;
  std::map<std::string, Job> Jobs GUARDED_BY(Lock);
};

// Makes a stopped scheduler that hands at most `max_concurrency` fired jobs to
// `trigger` at once, each from the runner's worker it fell due on; while `trigger`
// is full the firings wait for room (a recurring job that falls due again
// meanwhile fires once for both, with a warning), so no firing is lost, once-off
// ones included. Fails with "trigger channel cannot be nil" or "max concurrency
// must be between 1 and 20".
Result<std::unique_ptr<Scheduler>> NewScheduler(int max_concurrency,
                                                std::shared_ptr<TriggerQueue> trigger,
                                                const utils::Clock& clock = utils::SystemClock());

}  // namespace quelta::scheduler
