// Schedule triggers: the sync of the schedule cache and of the scheduler's
// jobs, the run of one fired trigger with its result events, and switching a
// trigger off.

#include "pkg/server/scheduler.h"

#include <set>

#include "pkg/data/constructors.h"
#include "pkg/server/events.h"
#include "pkg/server/server.h"
#include "pkg/server/trigger_run.h"
#include "pkg/utils/log.h"
#include "pkg/utils/utils.h"

namespace quelta::server {

// Keeps the scheduler's jobs in step with the trigger rows and runs the triggers that fire. A sync
// holds Lock throughout: it loads the active rows into ScheduleCache first, then adds, updates and
// removes jobs to match that cache, using the conversion below. A fired trigger is copied from the
// cache under Lock, its flow runs with the lock released, and the outcome goes to a result event,
// the cache and the row, in that order. ScheduleJobLastRuns is keyed by the same trigger ids, and
// its records are dropped along with cache entries and jobs.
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

void Server::setSchedulerSyncBusy(bool busy) { SchedulerSyncBusy = busy; }

// Gives the number of rows changed. A missing database is an error and not a zero, so
// SyncSchedulerCache stops before it touches the cache.
Result<int64_t> Server::DbExpireSchedules() {
  if (!Db) return Fail("failed to expire schedules: server database connection not initialized");
  auto changed = db::DbExpireSchedules(*Db);
  if (!changed) return Fail("failed to expire schedules", changed.error());
  return *changed;
}

void Server::TaskSyncSchedulerLocking() {
  std::unique_lock guard(Lock);
  if (IsShuttingDown) {
    log::Debug("[sync:scheduler] skipped, shutdown in progress");
    return;
  }
  if (SchedulerSyncBusy) {
    log::Debug("[sync:scheduler] skipped, sync in progress");
    return;
  }
  SchedulerSyncBusy = true;
  // A failed cache sync is only logged. It returns before changing any entry, so the job sync that
  // follows works from the cache as the last successful sync and later runs left it.
  if (auto ok = SyncSchedulerCache(); !ok) log::Debug("[sync:scheduler] cache sync error", {log::Err(ok.error())});
  (void)SyncSchedulerJobs();
  log::Trace("[sync:scheduler] sync done",
             {{"cache", ScheduleCache.size()}, {"jobs", Scheduler ? Scheduler->JobCount() : size_t{0}}});
  // EventPush never waits, so raising under the lock cannot block.
  SysEvent("trigger.schedule.sync", nullptr);
  SchedulerSyncBusy = false;
}

Result<void> Server::SyncSchedulerCache() {
  auto expired = DbExpireSchedules();
  if (!expired) return Fail("failed to expire once-off schedules", expired.error());
  if (*expired > 0) log::Debug("[sync:scheduler:cache] expired once-off schedules", {{"expired", *expired}});

  auto rows = Db ? db::ListActiveScheduleTriggers(*Db)
                 : Result<std::vector<db::SchemaTriggerSchedule>>(Fail("server database connection not initialized"));
  if (!rows) return Fail("failed to fetch schedule triggers", rows.error());

  // Ids of the rows just loaded; a cached trigger that is not among them was deleted or is no
  // longer active, and is dropped below.
  std::set<std::string> seen;
  for (db::SchemaTriggerSchedule& row : *rows) {
    if (row.Id.IsZero()) continue;
    // The text is taken before the row is moved into the cache.
    std::string id = row.Id.ToString();
    seen.insert(id);
    ScheduleCache[id] = ScheduleTriggerCacheItem{std::move(row)};
  }
  for (auto it = ScheduleCache.begin(); it != ScheduleCache.end();) {
    if (seen.contains(it->second.Schedule.Id.ToString())) {
      ++it;
      continue;
    }
    // Must come before the erase below, which destroys the key that `it` points to.
    ScheduleJobLastRuns.erase(it->first);
    it = ScheduleCache.erase(it);
  }
  return {};
}

Result<void> Server::SyncSchedulerJobs() {
  if (!Scheduler) {
    log::Debug("[sync:scheduler] skip sync, no server scheduler");
    return {};
  }
  // Both passes judge by the same instant. A trigger at the edge of its window could otherwise get
  // a job in the first pass and lose it in the second.
  const utils::TimePoint now = Clock.Now();
  for (const auto& [id, item] : ScheduleCache) {
    const std::string shortId = utils::ShortId(id);
    if (item.Schedule.ShouldSchedule(now)) {
      // One trigger's failure is logged and the loop goes on, so a bad schedule does not keep the
      // others from getting their jobs.
      if (auto ok = Scheduler->AddOrUpdateJob(ScheduleTriggerJob(item.Schedule)); !ok) {
        log::Warn("[sync:scheduler] job add failed", {log::Err(ok.error()), {"id", shortId}, {"name", item.Schedule.Name}});
      } else {
        log::Debug("[sync:scheduler] job added/updated", {{"id", shortId}, {"name", item.Schedule.Name}});
      }
    } else {
      log::Debug("[sync:scheduler] schedule skipped (not scheduled)", {{"id", shortId}, {"name", item.Schedule.Name}});
    }
  }
  for (const std::string& jobId : Scheduler->JobIdentifiers()) {
    // These jobs have no trigger behind them: without this test "internal-x" would not be found in
    // ScheduleCache and would be removed as uncached.
    if (jobId.starts_with("internal-")) continue;
    auto found = ScheduleCache.find(jobId);
    if (found == ScheduleCache.end()) {
      (void)Scheduler->RemoveJob(jobId);
      ScheduleJobLastRuns.erase(jobId);
      log::Debug("[sync:scheduler] job removed (uncached)", {{"id", jobId}});
    } else if (!found->second.Schedule.ShouldSchedule(now)) {
      (void)Scheduler->RemoveJob(jobId);
      ScheduleJobLastRuns.erase(jobId);
      log::Debug("[sync:scheduler] job removed (unscheduled)", {{"id", jobId}});
    }
  }
  return {};
}

void Server::TaskRunScheduleTriggerLocking(const std::string& triggerId) {
  db::SchemaTriggerSchedule trigger;
  {
    std::unique_lock guard(Lock);
    auto found = ScheduleCache.find(triggerId);
    if (found == ScheduleCache.end()) {
      log::Debug("[scheduler:trigger] aborted, schedule no longer exists", {{"id", triggerId}});
      return;
    }
    // A copy, because the flow runs without Lock and a sync may replace or erase the cache entry
    // meanwhile.
    trigger = found->second.Schedule;
  }
  const std::string sid = utils::ShortId(triggerId);
  const std::string& sname = trigger.Name;

  // The Input and Disable callbacks refer to the local `trigger`, so they must not be called after
  // this method has returned.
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
        // Empty text and exactly "{}" give an empty object without parsing. Other text, even "{
        // }", goes through ReadJson, and an error there reaches the run as bad input, for which
        // DisableOnBadInput is set.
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
  };
  // A recurring trigger gets no scheduling_flow_id, even when its row names a source flow.
  if (trigger.Once && !trigger.SourceFlowId.IsZero()) {
    run.Meta.emplace_back("scheduling_flow_id", trigger.SourceFlowId.ToString());
  }
  auto done = RunTriggerFlow(*this, trigger.FlowID.ToString(), std::move(run));
  // Without a result there are no statistics to record, so the cache entry and the row are not
  // written here. A switch-off has its own write, in DisableScheduleTrigger.
  if (!done) return;
  trigger.TsLastRun = done->StartedAt;
  trigger.LastRunDurationMs = done->DurationMs;
  trigger.LastRunError = done->LastRunError;
  if (trigger.Once) {
    log::Debug("[scheduler:trigger] deactivating one-time schedule", {{"schedule_id", sid}, {"schedule_name", sname}});
    // Decides two later steps: the cache entry is erased instead of updated, and WriteScheduleRun
    // stores the false in the row.
    trigger.Active = false;
  }
  // Without a result type no event is raised, but the cache and the row below still get the run's
  // statistics.
  if (done->ResultType) {
    // Unlike the other trigger events, a schedule's result names no origin trigger.
    SysEventPExpiry(*done->ResultType, TriggerEventCleanupAt(trigger.EventRetention, Clock.Now()),
                    std::make_shared<Json::object_t>(std::move(done->ResultData)), kTriggerResultWait);
  }

  {
    std::unique_lock guard(Lock);
    if (trigger.Active) {
      // Keeps the flow member the entry has now.
      auto& entry = ScheduleCache[triggerId].Schedule;
      // If a sync dropped the entry during the run, the lookup above has just made a blank one.
      // Its Id does not match, so the flow member comes from the run's copy. It is set aside here
      // because the next assignment overwrites the whole entry.
      db::SchemaFlow flowMember = entry.Id == trigger.Id ? entry.Flow : trigger.Flow;
      entry = trigger;
      entry.Flow = std::move(flowMember);
    } else {
      ScheduleCache.erase(triggerId);
      ScheduleJobLastRuns.erase(triggerId);  // its job is gone: a once-off job left as it fired
    }
  }

  if (!Db) return;
  // Done after Lock is released, so the database write does not hold up syncs or other runs. A
  // failure is only logged; the event and the cache change stand.
  if (auto ok = WriteScheduleRun(*Db, trigger); !ok) {
    log::Error("[scheduler:trigger] failed to update trigger_schedule",
               {log::Err(ok.error()), {"schedule_id", sid}, {"schedule_name", sname}});
  }
}

void Server::OnScheduleTriggerFail(const Error& err, const db::SchemaTriggerSchedule& trigger) {
  PushTriggerFailed(*this, "schedule", SubjectOf(trigger), err);
}

// The row is updated first, while the arguments are evaluated, and FinishTriggerDisable receives
// the outcome, success or error. Without a database nothing happens at all.
void Server::DisableScheduleTrigger(const std::string& reason, const db::SchemaTriggerSchedule& trigger) {
  if (!Db) return;
  FinishTriggerDisable(*this, "[scheduler:trigger]", "schedule", SubjectOf(trigger), reason,
                       db::DisableScheduleTrigger(*Db, trigger.Id, reason));
}

}  // namespace quelta::server
