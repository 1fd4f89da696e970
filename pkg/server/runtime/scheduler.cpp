// Schedule triggers: the sync of the schedule cache and of the scheduler's
// jobs, the run of one fired trigger with its result events, and switching a
// trigger off.

#include "pkg/server/runtime/scheduler.h"

#include <set>

#include "pkg/data/constructors.h"
#include "pkg/db/uuid.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/server/runtime/trigger_run.h"
#include "pkg/utils/log.h"
#include "pkg/utils/utils.h"

namespace quelta::server {

// SyncSchedulerJobs builds its jobs here and HeldNextRun compares held jobs with what this gives,
// so both agree on what a trigger's job looks like. A field added here needs adding to that
// comparison too. A once-off row loses its cron text even if the table holds one, so its window
// alone sets the time.
scheduler::Job ScheduleTriggerJob(const db::SchemaTriggerSchedule& trigger) {
  scheduler::Job job;
  job.Identifier = trigger.Id.ToString();
  job.Cron = trigger.Once ? "" : trigger.Cron;
  job.Once = trigger.Once;
  job.After = trigger.RunAfterTs;
  job.Before = trigger.RunBeforeTs;
  return job;
}

namespace {

// Writes a run's statistics to the trigger's row. `active` is written only for
// a once-off trigger (to false): a recurring trigger switched off while its
// flow ran stays off.
Result<int64_t> WriteScheduleRun(db::Handle& h, const db::SchemaTriggerSchedule& t) {
  if (t.Once) return db::UpdateScheduleTriggerRun(h, t);
  return db::UpdateScheduleTriggerRunStats(h, t);
}

}  // namespace

using namespace std::chrono_literals;

// Shortest time between two admissions of the same trigger, measured from admission to admission
// and not from the end of a run.
constexpr auto kScheduleRunSpacing = 4s;

// The queue of fired jobs is made here, ahead of the scheduler, so Fired() can hand it to a
// dispatcher before MakeScheduler shares it with the scheduler.
ScheduleTriggers::ScheduleTriggers(std::shared_ptr<db::Pool> db, const utils::Clock& clock, StoreCache& store,
                                   EventBus& events, TaskRunner& tasks,
                                   const std::atomic<bool>& shuttingDown)
    : db_(std::move(db)),
      clock_(clock),
      store_(store),
      events_(events),
      tasks_(tasks),
      shuttingDown_(shuttingDown),
      fired_(std::make_shared<scheduler::TriggerQueue>(kSchedulerTriggerCapacity)) {}

// ---- The job scheduler ----

Result<void> ScheduleTriggers::MakeScheduler() {
  // The scheduler is built before Lock is taken, so the lock covers just the pointer change. On
  // failure scheduler_ stays as it was, and methods that need it go on finding none.
  auto made = scheduler::NewScheduler(kSchedulerConcurrency, fired_, clock_);
  if (!made) return std::unexpected(made.error());
  utils::WriterLock guard(Lock);
  scheduler_ = std::move(*made);
  return {};
}

const scheduler::Scheduler* ScheduleTriggers::JobScheduler() const {
  utils::ReaderLock guard(Lock);
  return scheduler_.get();
}

// Compares the job the scheduler holds with the one the given row would produce. If a row was
// edited from an hourly to a daily cron but not synced yet, the texts differ and the answer is
// nothing, rather than the next hourly time.
std::optional<utils::TimePoint> ScheduleTriggers::HeldNextRun(const db::SchemaTriggerSchedule& trigger) const {
  const scheduler::Scheduler* jobs = JobScheduler();
  if (!jobs) return std::nullopt;
  const scheduler::Job want = ScheduleTriggerJob(trigger);
  // The job is looked up before its next run is asked for, because the identifier stays the same
  // when the timing changes. A time found by identifier alone could belong to the old timing.
  auto held = jobs->GetJob(want.Identifier);
  if (!held || held->Cron != want.Cron || held->Once != want.Once || held->After != want.After ||
      held->Before != want.Before)
    return std::nullopt;
  return jobs->NextRun(want.Identifier);
}

void ScheduleTriggers::StartScheduler() {
  // The scheduler is never replaced once made, so it is used outside the lock.
  auto* jobs = const_cast<scheduler::Scheduler*>(JobScheduler());
  if (!jobs) return;
  jobs->Start();
  log::Debug("[scheduler] started");
}

void ScheduleTriggers::StopScheduler() {
  auto* jobs = const_cast<scheduler::Scheduler*>(JobScheduler());
  if (!jobs) return;
  if (auto ok = jobs->Stop(); !ok) log::Warn("[shutdown] failed to shutdown scheduler2: " + ok.error().message);
}

Result<void> ScheduleTriggers::AddOrUpdateJob(scheduler::Job job) {
  auto* jobs = const_cast<scheduler::Scheduler*>(JobScheduler());
  if (!jobs) return Fail("no server scheduler");
  return jobs->AddOrUpdateJob(std::move(job));
}

// ---- Schedule triggers ----

void ScheduleTriggers::admitScheduleTrigger(const std::string& id) {
  // Without a lent cluster member this check is passed over. A firing turned away here leaves no
  // trace in the metrics or in the bookkeeping below.
  if (cluster_ && !cluster_->Scheduling()) {
    log::Trace("[scheduler:trigger] ignored, another server fires schedules", {{"id", id}});
    return;
  }
  // Counted ahead of the two checks below, so the series also includes firings that are then
  // ignored because the trigger is running or ran too recently.
  Metrics().ScheduleFirings.Add();
  // The checks and the marks they lead to are made under one hold of the lock. Two firings of the
  // same trigger on different threads could otherwise both find it idle and both start it.
  utils::WriterLock g(Lock);
  if (state_.ScheduleJobLocks.contains(id)) {
    log::Debug("[scheduler:trigger] ignored, currently running", {{"id", id}});
    return;
  }
  const utils::TimePoint now = clock_.Now();
  // With a last admission at second 10, a firing at second 13 is ignored and one at second 14 goes
  // through, as the difference is then no longer below four seconds. Ignored firings don't move
  // the stored time, so a stream of them can't hold a trigger back for good.
  if (auto last = state_.ScheduleJobLastRuns.find(id);
      last != state_.ScheduleJobLastRuns.end() && now - last->second < kScheduleRunSpacing) {
    log::Debug("[scheduler:trigger] ignored, ran within last 4 seconds", {{"id", id}});
    return;
  }
  state_.ScheduleJobLocks[id] = true;
  state_.ScheduleJobLastRuns[id] = now;
  // The task takes Lock itself and this thread still holds it, so startTask has to run the task on
  // another thread. A task that begins at once waits until this method returns. The id is captured
  // by value, since the caller's string may be gone by the time the task runs.
  const bool started = tasks_.startTask("schedule trigger", [this, id] {
    RunGuarded("[task]", "schedule trigger", [&] { TaskRunScheduleTriggerLocking(id); });
    // Taken only after the run has returned, since the run locks for itself and releases again.
    // Until this erase, further firings of the trigger are ignored.
    utils::WriterLock done(Lock);
    state_.ScheduleJobLocks.erase(id);
  });
  // A task that was not started can't clear its own mark, and the trigger would count as running
  // from then on.
  if (!started) state_.ScheduleJobLocks.erase(id);
}

Result<int64_t> ScheduleTriggers::DbExpireSchedules() {
  if (!db_) return Fail("failed to expire schedules: server database connection not initialized");
  auto changed = db::DbExpireSchedules(*db_);
  if (!changed) return Fail("failed to expire schedules", changed.error());
  return *changed;
}

// The value sent carries no meaning; the presence of a request is the whole message.
bool ScheduleTriggers::SendSyncRequest() {
  if (syncRequests_.Send(true)) return true;
  log::Warn("[sync:triggers:schedules] request refused, service stopped");
  return false;
}

// Holding Lock from start to end keeps admissions, finishing runs and new once-off schedules from
// seeing a cache and a job list that disagree. Firings that arrive meanwhile wait in
// admitScheduleTrigger.
void ScheduleTriggers::TaskSyncSchedulerLocking() {
  utils::WriterLock guard(Lock);
  if (shuttingDown_) {
    log::Debug("[sync:scheduler] skipped, shutdown in progress");
    return;
  }
  if (state_.SchedulerSyncBusy) {
    log::Debug("[sync:scheduler] skipped, sync in progress");
    return;
  }
  state_.SchedulerSyncBusy = true;
  // A failed cache sync doesn't stop the job sync. The failing paths return before they touch the
  // cache, so the jobs are then matched to the rows of the last good read.
  if (auto ok = SyncSchedulerCache(); !ok) log::Debug("[sync:scheduler] cache sync error", {log::Err(ok.error())});
  (void)SyncSchedulerJobs();
  log::Trace("[sync:scheduler] sync done",
             {{"cache", state_.ScheduleCache.size()}, {"jobs", scheduler_ ? scheduler_->JobCount() : size_t{0}}});
  // EventPush never waits, so raising under the lock cannot block.
  events_.SysEvent("trigger.schedule.sync", nullptr);
  state_.SchedulerSyncBusy = false;
}

Result<void> ScheduleTriggers::SyncSchedulerCache() {
  // Expiry comes before the read, so that once-off rows it switches off are no longer among the
  // active ones listed below.
  auto expired = DbExpireSchedules();
  if (!expired) return Fail("failed to expire once-off schedules", expired.error());
  if (*expired > 0) log::Debug("[sync:scheduler:cache] expired once-off schedules", {{"expired", *expired}});

  auto rows = db_ ? db::ListActiveScheduleTriggers(*db_)
                 : Result<std::vector<db::SchemaTriggerSchedule>>(Fail("server database connection not initialized"));
  // Returning here keeps the old cache. Treating a failed read as an empty list would drop every
  // cached trigger, and the job sync would then remove their jobs.
  if (!rows) return Fail("failed to fetch schedule triggers", rows.error());

  // Ids read from the table in this pass; cached entries missing from it are dropped below. With A
  // and B cached and B and C read, A goes, B is replaced and C is added.
  std::set<std::string> seen;
  for (db::SchemaTriggerSchedule& row : *rows) {
    if (row.Id.IsZero()) continue;
    std::string id = row.Id.ToString();
    seen.insert(id);
    // The id was turned into text beforehand because the row is moved from here. Fields a finished
    // run stored in the old entry give way to those of the table.
    state_.ScheduleCache[id] = ScheduleTriggerCacheItem{std::move(row)};
  }
  for (auto it = state_.ScheduleCache.begin(); it != state_.ScheduleCache.end();) {
    if (seen.contains(it->second.Schedule.Id.ToString())) {
      ++it;
      continue;
    }
    state_.ScheduleJobLastRuns.erase(it->first);
    // erase gives the next valid iterator, so the loop advances only in the branch that keeps the
    // entry.
    it = state_.ScheduleCache.erase(it);
  }
  return {};
}

// Works in two passes: the first adds or refreshes jobs from the cache, the second removes jobs
// the cache no longer justifies. It relies on SyncSchedulerCache having run just before under the
// same hold of Lock.
Result<void> ScheduleTriggers::SyncSchedulerJobs() {
  if (!scheduler_) {
    log::Debug("[sync:scheduler] skip sync, no server scheduler");
    return {};
  }
  // One reading of the clock serves both passes. With two readings, a trigger whose window closes
  // in between could be judged differently by each.
  const utils::TimePoint now = clock_.Now();
  for (const auto& [id, item] : state_.ScheduleCache) {
    const std::string shortId = utils::ShortId(id);
    if (item.Schedule.ShouldSchedule(now)) {
      // One trigger's failure is logged and the loop goes on, so a single unusable schedule
      // doesn't keep the others from being synced.
      if (auto ok = scheduler_->AddOrUpdateJob(ScheduleTriggerJob(item.Schedule)); !ok) {
        log::Warn("[sync:scheduler] job add failed", {log::Err(ok.error()), {"id", shortId}, {"name", item.Schedule.Name}});
      } else {
        log::Debug("[sync:scheduler] job added/updated", {{"id", shortId}, {"name", item.Schedule.Name}});
      }
    } else {
      log::Debug("[sync:scheduler] schedule skipped (not scheduled)", {{"id", shortId}, {"name", item.Schedule.Name}});
    }
  }
  for (const std::string& jobId : scheduler_->JobIdentifiers()) {
    // Jobs with this prefix share the scheduler but have no row in the schedule cache. Without the
    // exception each sync would remove them as uncached.
    if (jobId.starts_with("internal-")) continue;
    auto found = state_.ScheduleCache.find(jobId);
    if (found == state_.ScheduleCache.end()) {
      (void)scheduler_->RemoveJob(jobId);
      state_.ScheduleJobLastRuns.erase(jobId);
      log::Debug("[sync:scheduler] job removed (uncached)", {{"id", jobId}});
    } else if (!found->second.Schedule.ShouldSchedule(now)) {
      (void)scheduler_->RemoveJob(jobId);
      state_.ScheduleJobLastRuns.erase(jobId);
      log::Debug("[sync:scheduler] job removed (unscheduled)", {{"id", jobId}});
    }
  }
  return {};
}

// Works on a copy of the cached row: take it under Lock, run the flow unlocked, then store the
// outcome in the cache and the table. A long flow therefore blocks neither syncs nor other
// triggers.
void ScheduleTriggers::TaskRunScheduleTriggerLocking(const std::string& triggerId) {
  db::SchemaTriggerSchedule trigger;
  {
    utils::WriterLock guard(Lock);
    auto found = state_.ScheduleCache.find(triggerId);
    if (found == state_.ScheduleCache.end()) {
      log::Debug("[scheduler:trigger] aborted, schedule no longer exists", {{"id", triggerId}});
      return;
    }
    trigger = found->second.Schedule;
  }
  const std::string sid = utils::ShortId(triggerId);
  const std::string& sname = trigger.Name;

  // The two callbacks hold references to the local trigger, so they are valid only while this
  // method runs. RunTriggerFlow is called and waited for below, which keeps the copy alive for
  // them.
  TriggerRun run{
      .Kind = "schedule",
      .Source = "scheduler",
      .LogPrefix = "[scheduler:trigger]",
      .LogIdName = "schedule_id",
      .LogId = sid,
      .LogTagName = "schedule_name",
      .LogTag = sname,
      .Subject = SubjectOf(trigger),
      .Input = [&trigger]() -> Result<data::Envelope> {
        const std::string& text = trigger.FlowInput.text;
        // No input and an empty object are treated alike: the flow gets an empty object, and the
        // parser isn't asked to read an empty text.
        if (text.empty() || text == "{}") return data::FromJsonBytes(data::kOriginFlow, std::string("{}"));
        auto value = utils::ReadJson(text);
        if (!value) return std::unexpected(value.error());
        return data::FromJsonInterface(data::kOriginFlow, *value);
      },
      .DisableOnBadInput = true,
      .Disable = [this, &trigger](const std::string& reason) { DisableScheduleTrigger(reason, trigger); },
      .ResultExtra = {{"schedule_id", triggerId}, {"schedule_name", trigger.Name}},
      .DisableOkEvents = trigger.DisableOkEvents,
      .DisableErrorEvents = trigger.DisableErrorEvents,
      .History = history_,
      .HistoryTriggerId = triggerId,
  };
  // Records which flow made the schedule. The source id is zero when no flow did, and then no
  // entry is added.
  if (trigger.Once && !trigger.SourceFlowId.IsZero()) {
    run.Meta.emplace_back("scheduling_flow_id", trigger.SourceFlowId.ToString());
  }
  auto done = RunTriggerFlow(store_, events_, *facilities_, trigger.FlowID.ToString(), std::move(run));
  // Without an outcome there are no statistics, so the cache, the table and the event bus are left
  // alone and a once-off trigger is not deactivated here.
  if (!done) return;
  trigger.TsLastRun = done->StartedAt;
  trigger.LastRunDurationMs = done->DurationMs;
  trigger.LastRunError = done->LastRunError;
  if (trigger.Once) {
    log::Debug("[scheduler:trigger] deactivating one-time schedule", {{"schedule_id", sid}, {"schedule_name", sname}});
    // Set on the local copy, this steers both steps that follow: the cache entry is erased instead
    // of updated, and WriteScheduleRun writes the flag to the row.
    trigger.Active = false;
  }
  if (done->ResultType) {
    // Unlike the other trigger events, a schedule's result names no origin trigger.
    events_.SysEventPExpiry(*done->ResultType, TriggerEventCleanupAt(trigger.EventRetention, clock_.Now()),
                    std::make_shared<Json::object_t>(std::move(done->ResultData)), kTriggerResultWait);
  }

  {
    utils::WriterLock guard(Lock);
    if (trigger.Active) {
      // Keeps the flow member the entry has now.
      auto& entry = state_.ScheduleCache[triggerId].Schedule;
      db::SchemaFlow flowMember = entry.Id == trigger.Id ? entry.Flow : trigger.Flow;
      entry = trigger;
      entry.Flow = std::move(flowMember);
    } else {
      state_.ScheduleCache.erase(triggerId);
      state_.ScheduleJobLastRuns.erase(triggerId);  // its job is gone: a once-off job left as it fired
    }
  }

  if (!db_) return;
  if (auto ok = WriteScheduleRun(*db_, trigger); !ok) {
    log::Error("[scheduler:trigger] failed to update trigger_schedule",
               {log::Err(ok.error()), {"schedule_id", sid}, {"schedule_name", sname}});
  }
}

void ScheduleTriggers::OnScheduleTriggerFail(const Error& err, const db::SchemaTriggerSchedule& trigger) {
  PushTriggerFailed(events_, "schedule", SubjectOf(trigger), err);
}

// The table is changed first. If that fails the job and the cached row stay, so memory keeps
// matching the table, and the failure is handed on with the result.
void ScheduleTriggers::DisableScheduleTrigger(const std::string& reason, const db::SchemaTriggerSchedule& trigger) {
  if (!db_) return;
  auto changed = db::DisableScheduleTrigger(*db_, trigger.Id, reason);
  // A trigger switched off fires no more from now on, not only after the next sync.
  if (changed) forgetScheduleTrigger(trigger.Id.ToString());
  FinishTriggerDisable(events_, "[scheduler:trigger]", "schedule", SubjectOf(trigger), reason, changed);
}

void ScheduleTriggers::forgetScheduleTrigger(const std::string& id) {
  // Reached from the Disable callback in the middle of a trigger run, which works because the run
  // holds no lock at that point. A caller already holding Lock would deadlock. The running mark is
  // left for the task that set it to clear.
  utils::WriterLock guard(Lock);
  if (scheduler_) (void)scheduler_->RemoveJob(id);
  state_.ScheduleCache.erase(id);
  state_.ScheduleJobLastRuns.erase(id);
  log::Debug("[scheduler:trigger] job removed (switched off)", {{"id", id}});
}

Result<std::string> ScheduleTriggers::CreateOnceOff(nodespec::TScheduleRequest request) {
  if (auto ok = request.Validate(); !ok) return std::unexpected(ok.error());
  auto flowId = db::Uuid::Parse(request.FlowId);
  if (!flowId) return Fail("invalid flow ID");
  auto sourceFlowId = db::Uuid::Parse(request.SourceFlowId);
  if (!sourceFlowId) return Fail("invalid source flow ID");
  // Guards against a flow that restarts itself in a tight loop. A start 20 seconds ahead is
  // refused and one exactly 30 seconds ahead is accepted; no start time at all counts as immediate
  // and is refused.
  if (request.FlowId == request.SourceFlowId &&
      (!request.RunAfterTs || *request.RunAfterTs < clock_.Now() + std::chrono::seconds(30))) {
    return Fail("flows scheduling themselves requires a delay of at least 30 seconds");
  }

  db::SchemaTriggerSchedule row;
  row.Name = request.Name;
  row.Description = request.Desc;
  row.FlowID = *flowId;
  row.SourceFlowId = *sourceFlowId;
  row.FlowInput = db::RawJson{request.InputJson};  // empty: the column default '{}'
  row.RunAfterTs = request.RunAfterTs;
  row.RunBeforeTs = request.RunBeforeTs;
  row.EventRetention = request.EventRetention;
  row.DisableOkEvents = request.DisableOkEvents;
  row.DisableErrorEvents = request.DisableErrorEvents;
  row.Active = true;
  row.Once = true;
  if (!db_) return Fail("failed to create schedule: server database connection not initialized");
  if (auto created = db::Create(*db_, row); !created) return Fail("failed to create schedule", created.error());

  // Read after the insert, as the row is given no id before it.
  const std::string id = row.Id.ToString();
  // Cache entry and job are put in place under one hold of the lock. A sync running between the
  // two steps would see one without the other.
  utils::WriterLock guard(Lock);
  state_.ScheduleCache[id] = ScheduleTriggerCacheItem{row};
  scheduler::Job job;
  job.Identifier = id;
  job.Once = true;
  job.After = row.RunAfterTs;
  job.Before = row.RunBeforeTs;
  Result<void> added = scheduler_ ? scheduler_->AddOrUpdateJob(job) : Result<void>(Fail("no server scheduler"));
  if (!added) {
    // Undoes the cache entry, so the cache doesn't list a trigger for which this call could not
    // place a job.
    state_.ScheduleCache.erase(id);
    return Fail("failed to add job to internal scheduler", added.error());
  }
  // Released early so that nobody waits on Lock while the notice goes out.
  guard.Unlock();
  if (notices_) notices_->SyncScheduleTriggers();
  log::Debug("[scheduler] created once-off schedule trigger",
             {{"id", utils::ShortId(id)}, {"name", row.Name}, {"flow", utils::ShortId(request.FlowId)}});
  return id;
}

}  // namespace quelta::server
