/*
 * Keeps the table of jobs in step with the task runner and turns each due task into a job on the
 * trigger queue. AddOrUpdateJob checks a job, translates its timing and registers a task that
 * knows just the job's identifier; when it falls due, Fire looks the job up again and sends a
 * copy. Lock guards the table and is held while tasks are added, updated or removed, but not while
 * a firing waits for room on the queue. Stop has to release such waiting firings before it can
 * shut the runner down.
 */
#include "pkg/scheduler/scheduler.h"

#include "pkg/utils/cron.h"
#include "pkg/utils/log.h"

namespace quelta::scheduler {

namespace {

// The recurring-runs test counts these lines by the text "runs are coalesced job=", so the end of
// the message and the field name must stay as they are.
void ReportCoalesced(const std::string& identifier) {
  log::Warn("[scheduler] job fell due again before its last run was handed on; the runs are coalesced",
            {{"job", identifier}});
}

}  // namespace


Result<std::unique_ptr<Scheduler>> NewScheduler(int max_concurrency,
                                                std::shared_ptr<TriggerQueue> trigger,
                                                const utils::Clock& clock) {
  if (!trigger) return Fail("trigger channel cannot be nil");
  if (max_concurrency < 1 || max_concurrency > 20) {
    return Fail("max concurrency must be between 1 and 20");
  }
  // The constructor is private and open to this friend function, so std::make_unique could not
  // call it.
  return std::unique_ptr<Scheduler>(new Scheduler(max_concurrency, std::move(trigger), clock));
}

Scheduler::Scheduler(int max_concurrency, std::shared_ptr<TriggerQueue> trigger,
                     const utils::Clock& clock)
    : maxConcurrency(max_concurrency),
      ChTrigger(std::move(trigger)),
      clock_(clock),
      internalScheduler(max_concurrency, clock) {}

Scheduler::~Scheduler() {
  (void)Stop();
  // The runner's tasks point at this scheduler: make sure none is left running.
  stop_.request_stop();
  (void)internalScheduler.Shutdown();
}

void Scheduler::Start() {
  if (started_) return;
  // A stop source cannot be taken back once a stop was requested, so a restart needs a new one. It
  // is replaced before the runner starts, or the first firings could pick up the old, stopped
  // token.
  stop_ = std::stop_source();
  started_ = true;
  internalScheduler.Start();
}

Result<void> Scheduler::Stop() {
  if (!started_) return {};
  // Must come before Shutdown, which waits for the runner's threads: one of them may be blocked on
  // a full trigger queue and would not end by itself.
  stop_.request_stop();
  // On failure started_ stays true, so a later Stop tries again instead of returning early.
  if (auto down = internalScheduler.Shutdown(); !down) return down;
  started_ = false;
  return {};
}

Result<void> Scheduler::AddOrUpdateJob(Job job) {
  // A negative duration counts as set, so -2min is refused for being under 60 seconds and not for
  // a missing schedule.
  const bool has_duration = job.Duration != std::chrono::nanoseconds(0);
  if (job.Identifier.empty()) return Fail("job does not have an identifier");
  if (job.Cron.empty() && !job.Once && !has_duration) {
    return Fail("job must specify either cron, once or duration");
  }
  if (has_duration && (!job.Cron.empty() || job.Once)) {
    return Fail("duration jobs cannot have cron or once");
  }
  if (has_duration && job.Duration < std::chrono::seconds(60)) {
    return Fail("job duration must be at least 60 seconds");
  }
  if (!job.Cron.empty() && job.Once) return Fail("cron jobs cannot have once or duration");
  if (!job.Cron.empty() && !utils::ValidateCronSpec(job.Cron)) return Fail("invalid cron spec");
  if (job.Once) {
    // One clock reading serves the expiry check. Equal times pass: an expiry of exactly now is
    // accepted, and so is a delay that ends at the expiry.
    const utils::TimePoint now = clock_.Now();
    if (job.Before && *job.Before < now) {
      return Fail("job cannot be scheduled with expiry in the past");
    }
    if (job.After && job.Before && *job.After > *job.Before) {
      return Fail("job cannot be scheduled with delay smaller than expiry");
    }
  }

  // Held until the job is in the table. A once-off job can fall due as soon as the runner has it,
  // and Fire then waits in GetJob for this lock; without it, Fire could find no entry and drop the
  // job.
  utils::MutexLock lock(Lock);
  auto kept = Jobs.find(job.Identifier);
  // Worked out before anything is changed, so a timing that cannot be parsed leaves the earlier
  // job and its task as they were.
  auto timing = getInternalJobDef(job);
  if (!timing) return std::unexpected(timing.error());
  // A run due while the previous one still waits for the task runner is
  // coalesced with it, reported as one the trigger line holds up.
  TaskOptions options{.singleton = true, .on_skip = [identifier = job.Identifier] { ReportCoalesced(identifier); }};
  // A caller may submit a job it got back from the queue, where a once-off job carries Removed as
  // true.
  job.Removed = false;
  if (kept == Jobs.end()) {
    auto id = internalScheduler.Add(std::move(*timing), TaskFor(job.Identifier), std::move(options));
    if (!id) return std::unexpected(id.error());
    job.internalIdentifier = *id;
    std::string key = job.Identifier;
    Jobs.emplace(std::move(key), std::move(job));
    return {};
  }
  auto updated = internalScheduler.Update(kept->second.internalIdentifier, std::move(*timing),
                                          TaskFor(job.Identifier), std::move(options));
  if (!updated) return updated;
  // Overrides whatever id the caller passed in; the table must keep the one the runner knows, as
  // RemoveJob and NextRun use it.
  job.internalIdentifier = kept->second.internalIdentifier;
  kept->second = std::move(job);
  return {};
}

Result<void> Scheduler::RemoveJob(const std::string& identifier) {
  utils::MutexLock lock(Lock);
  auto kept = Jobs.find(identifier);
  if (kept == Jobs.end()) return Fail("job does not exist");
  // Comes before the erase because the runner's id is stored in the entry.
  internalScheduler.Remove(kept->second.internalIdentifier);
  Jobs.erase(kept);
  return {};
}

bool Scheduler::Started() const { return started_; }

std::optional<Job> Scheduler::GetJob(const std::string& identifier) const {
  utils::MutexLock lock(Lock);
  auto kept = Jobs.find(identifier);
  if (kept == Jobs.end()) return std::nullopt;
  return kept->second;
}

std::vector<std::string> Scheduler::JobIdentifiers() const {
  utils::MutexLock lock(Lock);
  std::vector<std::string> identifiers;
  identifiers.reserve(Jobs.size());
  for (const auto& [identifier, job] : Jobs) identifiers.push_back(identifier);
  return identifiers;
}

size_t Scheduler::JobCount() const {
  utils::MutexLock lock(Lock);
  return Jobs.size();
}

std::optional<utils::TimePoint> Scheduler::NextRun(const std::string& identifier) const {
  std::string internal_id;
  {
    utils::MutexLock lock(Lock);
    auto kept = Jobs.find(identifier);
    if (kept == Jobs.end()) return std::nullopt;
    // Copied so that the runner can be asked after the lock is released, even if the job is
    // removed meanwhile.
    internal_id = kept->second.internalIdentifier;
  }
  return internalScheduler.NextRun(internal_id);
}

Result<TaskTiming> Scheduler::getInternalJobDef(const Job& job) const {
  // "@every" shares the Cron field with real cron expressions, so it is sorted out first: "@every
  // 1h30m" becomes a 90-minute interval.
  if (utils::IsEvery(job.Cron)) {
    auto every = utils::ParseEvery(job.Cron);
    if (!every) return std::unexpected(every.error());
    return TaskTiming::Every(*every);
  }
  if (!job.Cron.empty()) {
    auto cron = utils::ParseCron(job.Cron);
    if (!cron) return std::unexpected(cron.error());
    return TaskTiming::Cron(std::move(*cron));
  }
  // AddOrUpdateJob has refused jobs with no schedule, so a job that is neither cron nor once-off
  // has a duration here.
  if (!job.Once) return TaskTiming::Every(job.Duration);
  // A start time already past is dropped, which makes the job due at once: one set for a minute
  // ago fires now.
  if (!job.After || *job.After < clock_.Now()) return TaskTiming::Once(std::nullopt);
  return TaskTiming::Once(job.After);
}

std::function<void()> Scheduler::TaskFor(const std::string& identifier) {
  // Captures the identifier and not the job, so a firing sees the job as last updated. The bare
  // this pointer is why the destructor shuts the runner down.
  return [this, identifier] { Fire(identifier); };
}

void Scheduler::Fire(const std::string& identifier) {
  // The runner's task of a job is a singleton: while this firing waits for room
  // on the trigger queue, the job's next due time is skipped and reported as
  // coalesced, so a job fires once for both.
  try {
    // Works on a copy, so the lock is free while Send waits and other threads can still change the
    // table.
    std::optional<Job> fired = GetJob(identifier);
    if (!fired) return;  // removed after it fell due
    fired->Removed = false;
    if (fired->Once) {
      // Out of the scheduler before the caller sees it, so it is handed on once.
      (void)RemoveJob(identifier);
      fired->Removed = true;
    }
    // A recurring job that could not be handed on is passed over without a warning, since its
    // entry is still in the table.
    if (!ChTrigger->Send(*fired, stop_.get_token()) && fired->Once) {
      log::Warn("[scheduler] stopped before a once-off job was handed on; it runs at the next start",
                {{"job", identifier}});
    }
  } catch (...) {
    // Out of memory while copying the job: this firing is lost, the next one comes.
  }
}

}  // namespace quelta::scheduler
