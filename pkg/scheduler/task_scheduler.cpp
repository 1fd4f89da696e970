/*
 * Runs timed tasks on a fixed pool: one thread loops as the timer, the others as workers. The
 * timer scans the table for entries whose due time has come, queues their ids and sleeps until the
 * earliest remaining due time. A worker takes an id, looks the entry up again and calls its
 * function. One mutex guards the table, the queue and the flags, and workers release it around the
 * task call. Changes to the table wake the timer, because its sleep was computed from the old
 * contents.
 */
#include "pkg/scheduler/task_scheduler.h"

#include <algorithm>

#include "pkg/utils/uuid.h"

namespace quelta::scheduler {

TaskTiming TaskTiming::Every(std::chrono::nanoseconds interval) {
  TaskTiming t;
  t.kind = Kind::kInterval;
  t.interval = interval;
  return t;
}

TaskTiming TaskTiming::Cron(utils::CronSchedule cron) {
  TaskTiming t;
  t.kind = Kind::kCron;
  t.cron = std::move(cron);
  return t;
}

TaskTiming TaskTiming::Once(std::optional<utils::TimePoint> start_at) {
  TaskTiming t;
  t.kind = Kind::kOnce;
  t.start_at = start_at;
  return t;
}

// A limit below one is raised to one. The extra thread is for the timer loop, which occupies it
// until shutdown: a limit of 0 gives one worker and two threads.
TaskScheduler::TaskScheduler(int max_concurrency, const utils::Clock& clock)
    : max_concurrency_(std::max(1, max_concurrency)),
      clock_(clock),
      threads_("job scheduler", static_cast<size_t>(max_concurrency_) + 1) {}

TaskScheduler::~TaskScheduler() { (void)Shutdown(); }

void TaskScheduler::Start() {
  utils::MutexLock lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  // The threads are free (Shutdown waited for them), so none is refused.
  (void)threads_.Submit([this] { TimerLoop(); });
  for (int i = 0; i < max_concurrency_; ++i) (void)threads_.Submit([this] { WorkerLoop(); });
}

Result<void> TaskScheduler::Shutdown() {
  {
    utils::MutexLock lock(mutex_);
    if (!running_) return {};
    // Refused before the flags change, so a task that calls this leaves the scheduler running.
    if (threads_.OnOwnThread()) return Fail("task scheduler cannot shut down from its own thread");
    running_ = false;
    stopping_ = true;
  }
  // The lock is released by now, since each loop must retake it to see stopping_ and return;
  // waiting with it held would deadlock.
  timer_wake_.NotifyAll();
  work_ready_.NotifyAll();
  threads_.Wait();

  utils::MutexLock lock(mutex_);
  // These runs were counted in active when queued but will never reach a worker. Left counted, a
  // singleton would look busy after a restart and skip every due time.
  for (const std::string& id : ready_) {
    if (auto it = entries_.find(id); it != entries_.end()) --it->second.active;
  }
  ready_.clear();
  stopping_ = false;
  return {};
}

Result<void> TaskScheduler::Check(const TaskTiming& timing, const std::function<void()>& task) {
  if (!task) return Fail("task has no function");
  if (timing.kind == TaskTiming::Kind::kInterval && timing.interval <= std::chrono::nanoseconds(0)) {
    return Fail("task interval must be positive");
  }
  if (timing.kind == TaskTiming::Kind::kCron && !timing.cron) return Fail("task has no cron schedule");
  return {};
}

Result<std::string> TaskScheduler::Add(TaskTiming timing, std::function<void()> task,
                                       TaskOptions options) {
  if (auto ok = Check(timing, task); !ok) return std::unexpected(ok.error());
  std::string id = utils::NewUuid();
  {
    utils::MutexLock lock(mutex_);
    Entry entry;
    // Computed before timing is moved into the entry.
    entry.next = FirstRun(timing, clock_.Now());
    entry.timing = std::move(timing);
    entry.task = std::make_shared<const std::function<void()>>(std::move(task));
    entry.options = std::move(options);
    entries_.emplace(id, std::move(entry));
  }
  timer_wake_.NotifyAll();
  return id;
}

Result<void> TaskScheduler::Update(const std::string& id, TaskTiming timing,
                                   std::function<void()> task, TaskOptions options) {
  if (auto ok = Check(timing, task); !ok) return std::unexpected(ok.error());
  {
    utils::MutexLock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Fail("task not found");
    Entry& entry = it->second;
    // With equal timing next stays as it is, even when empty: a one-run task that has run does not
    // run again.
    if (!(entry.timing == timing)) {
      entry.next = FirstRun(timing, clock_.Now());
      entry.timing = std::move(timing);
    }
    // A new function object is made rather than the old one changed, as a worker may still be
    // calling the old one. The active count carries over.
    entry.task = std::make_shared<const std::function<void()>>(std::move(task));
    entry.options = std::move(options);
  }
  timer_wake_.NotifyAll();
  return {};
}

void TaskScheduler::Remove(const std::string& id) {
  {
    utils::MutexLock lock(mutex_);
    // An id already in ready_ stays there; the worker finds no entry for it and drops it.
    entries_.erase(id);
  }
  timer_wake_.NotifyAll();
}

std::optional<utils::TimePoint> TaskScheduler::NextRun(const std::string& id) const {
  utils::MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

bool TaskScheduler::Busy(const std::string& id) const {
  utils::MutexLock lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.active > 0;
}

std::optional<utils::TimePoint> TaskScheduler::FirstRun(const TaskTiming& timing,
                                                        utils::TimePoint now) const {
  switch (timing.kind) {
    case TaskTiming::Kind::kInterval:
      return now + timing.interval;
    case TaskTiming::Kind::kCron:
      return timing.cron->Next(now);
    case TaskTiming::Kind::kOnce:
      // A start time in the past becomes now, so the task is due on the timer's next pass.
      return timing.start_at ? std::max(*timing.start_at, now) : now;
  }
  return std::nullopt;
}

std::optional<utils::TimePoint> TaskScheduler::FollowingRun(const TaskTiming& timing,
                                                            utils::TimePoint due,
                                                            utils::TimePoint now) {
  switch (timing.kind) {
    case TaskTiming::Kind::kInterval: {
      // Keep the phase of the interval; runs missed while late are not made up.
      auto behind = (now - due) / timing.interval;
      // Needs due <= now and a positive interval, which Check ensures. With due 100 s, interval 10
      // s and now 125 s, behind is 2 and the result 130 s, always later than now.
      return due + (behind + 1) * timing.interval;
    }
    case TaskTiming::Kind::kCron:
      return timing.cron->Next(now);
    case TaskTiming::Kind::kOnce:
      return std::nullopt;
  }
  return std::nullopt;
}

void TaskScheduler::TimerLoop() {
  utils::MutexLock lock(mutex_);
  while (!stopping_) {
    try {
      QueueDueRunsAndWait(lock);
    } catch (...) {
      // Out of memory or a failing clock: try again shortly rather than end
      // the thread.
      (void)timer_wake_.WaitFor(lock, std::chrono::seconds(1));
    }
  }
}

void TaskScheduler::QueueDueRunsAndWait(utils::MutexLock& lock) {
  const utils::TimePoint now = clock_.Now();
  utils::TimePoint wake = utils::TimePoint::max();
  bool queued = false;
  for (auto& [id, entry] : entries_) {
    if (entry.next && *entry.next <= now) {
      if (!(entry.options.singleton && entry.active > 0)) {
        ready_.push_back(id);
        ++entry.active;
        queued = true;
      } else if (entry.options.on_skip) {
        entry.options.on_skip();
      }
      // Advanced after a skip too; otherwise the entry would stay due and the wake time would
      // already be past.
      entry.next = FollowingRun(entry.timing, *entry.next, now);
    }
    if (entry.next) wake = std::min(wake, *entry.next);
  }
  if (queued) work_ready_.NotifyAll();
  // With nothing due later, wake is still the maximum and only a notification ends the wait.
  clock_.WaitUntil(lock, timer_wake_, wake);
}

void TaskScheduler::WorkerLoop() {
  utils::MutexLock lock(mutex_);
  while (true) {
    work_ready_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !ready_.empty(); });
    // Tested before the queue is touched, so ids left there remain for Shutdown to uncount.
    if (stopping_) return;
    std::string id = std::move(ready_.front());
    ready_.pop_front();
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;  // removed while waiting for a worker
    // The copied pointer keeps the function alive if Update or Remove changes the entry during the
    // run.
    auto task = it->second.task;
    lock.Unlock();
    try {
      (*task)();
    } catch (...) {
      // A task's failure is its own business; the worker goes on.
    }
    lock.Lock();
    // Looked up afresh, because the entry may have been erased while the lock was released.
    if (auto done = entries_.find(id); done != entries_.end()) --done->second.active;
  }
}

}  // namespace quelta::scheduler
