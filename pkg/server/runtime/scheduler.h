#pragma once
// The ScheduleTriggers: schedule triggers as jobs of the job scheduler, the
// schedule cache and its sync, the admission and run of a fired trigger with its
// result events, once-off schedules made by running flows, and switching a
// trigger off.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/db/pool.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/engine2/facilities.h"
#include "pkg/nodespec/schedule.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/server/runtime/cluster_member.h"
#include "pkg/server/runtime/cluster_notices.h"
#include "pkg/server/runtime/events.h"
#include "pkg/utils/mutex.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/runtime/task_runner.h"
#include "pkg/utils/channel.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/times.h"

namespace quelta::server {

class RunHistory;

// Capacities of the queue of fired jobs and of the queue of sync requests.
inline constexpr size_t kSchedulerTriggerCapacity = 20;
inline constexpr size_t kSchedulerSyncCapacity = 10;
// Concurrent jobs of the job scheduler.
inline constexpr int kSchedulerConcurrency = 20;

// The job of a schedule trigger: identified by the trigger id, its cron text
// (empty for a once-off trigger), once flag and window.
scheduler::Job ScheduleTriggerJob(const db::SchemaTriggerSchedule& trigger);

// One active schedule trigger as the schedule cache holds it. A plain value.
struct ScheduleTriggerCacheItem {
  db::SchemaTriggerSchedule Schedule;  // with its flow member loaded
};

// What Lock guards: the schedule cache and the bookkeeping of runs.
struct ScheduleState {
  std::map<std::string, ScheduleTriggerCacheItem> ScheduleCache;
  std::map<std::string, bool> ScheduleJobLocks;                  // triggers running now
  std::map<std::string, utils::TimePoint> ScheduleJobLastRuns;  // when each was last admitted
  bool SchedulerSyncBusy = false;
};

// Owns the job scheduler (internal jobs too), the queue it hands fired jobs to,
// the queue of sync requests, and the ScheduleState under Lock. Lock is held for
// a whole sync, never while a flow runs. Shared by every thread of the server.
class ScheduleTriggers {
 public:
  // `shuttingDown` belongs to the server and outlives this object.
  ScheduleTriggers(std::shared_ptr<db::Pool> db, const utils::Clock& clock, StoreCache& store, EventBus& events,
                   TaskRunner& tasks, const std::atomic<bool>& shuttingDown);
  ScheduleTriggers(const ScheduleTriggers&) = delete;
  ScheduleTriggers& operator=(const ScheduleTriggers&) = delete;

  // Lends the facilities trigger runs borrow: once, by the composition root,
  // before the job scheduler is made; the record outlives this object. The
  // facilities make once-off schedules here, so they are made after it.
  void LendFacilities(const engine2::TEngine2Facilities& facilities) { facilities_ = &facilities; }
  // The run history that records the trigger runs; set once before any thread starts.
  void LendRunHistory(RunHistory& history) { history_ = &history; }
  // Lends the servers sharing the database, once, as the server starts, before
  // any thread admits fired triggers or makes once-off schedules (both
  // outlive this object): fired triggers run only while `member` holds the
  // scheduling lock, and a once-off schedule made here asks every server for a
  // schedule sync, so the one that fires finds it. Without them every fired
  // trigger runs here.
  void LendCluster(const ClusterMember& member, const ClusterNotices& notices) {
    cluster_ = &member;
    notices_ = &notices;
  }

  // ---- The job scheduler ----

  // Makes the job scheduler over the queue of fired jobs (not started yet).
  Result<void> MakeScheduler();
  // Starts / stops it (stop: logged when it fails). Both do nothing without one.
  void StartScheduler();
  void StopScheduler();
  // Adds or replaces a job: "no server scheduler" before MakeScheduler.
  Result<void> AddOrUpdateJob(scheduler::Job job);
  // The job scheduler, or null before MakeScheduler; never replaced once made.
  const scheduler::Scheduler* JobScheduler() const;
  // When the job scheduler fires the job of `trigger` next; nothing when it holds
  // no job of that trigger's timing (not synced yet, or not scheduled).
  std::optional<utils::TimePoint> HeldNextRun(const db::SchemaTriggerSchedule& trigger) const;
  // The fired jobs (internal ones too), for the service that dispatches them.
  scheduler::TriggerQueue& Fired() { return *fired_; }

  // ---- Schedule triggers ----

  // Expires finished once-off schedules, reads the active ones into the cache
  // and brings the scheduler's jobs in line; skipped during shutdown or while
  // another sync runs. Raises "trigger.schedule.sync".
  void TaskSyncSchedulerLocking();
  // Asks for a sync after a change of the trigger table, as the trigger endpoints
  // do: waits only while ten requests wait. False when the service no longer
  // takes requests.
  bool SendSyncRequest();
  // The sync requests, for the service that turns them into sync tasks.
  utils::Channel<bool>& SyncRequests() { return syncRequests_; }

  // Admits a fired trigger: ignored on a server that does not hold the
  // scheduling lock, while it runs or within 4 seconds of its last admission;
  // else run as a task.
  void admitScheduleTrigger(const std::string& id);
  // Runs one cached trigger's flow (a task).
  void TaskRunScheduleTriggerLocking(const std::string& triggerId);

  // The CreateScheduleTrigger facility: a once-off schedule made by a running flow.
  Result<std::string> CreateOnceOff(nodespec::TScheduleRequest request);

  // Runs `fn` with the guarded state under Lock (for inspection).
  template <class Fn>
  auto WithState(Fn&& fn) {
    utils::WriterLock guard(Lock);
    return fn(state_);
  }

 private:
  // Both expect Lock held for writing.
  Result<void> SyncSchedulerCache() REQUIRES(Lock);
  Result<void> SyncSchedulerJobs() REQUIRES(Lock);
  Result<int64_t> DbExpireSchedules();
  void OnScheduleTriggerFail(const Error& err, const db::SchemaTriggerSchedule& trigger);
  void DisableScheduleTrigger(const std::string& reason, const db::SchemaTriggerSchedule& trigger);
  // Removes the job of trigger `id` and its cached row at once (takes Lock).
  void forgetScheduleTrigger(const std::string& id);

  const std::shared_ptr<db::Pool> db_;
  const utils::Clock& clock_;
  StoreCache& store_;
  EventBus& events_;
  TaskRunner& tasks_;
  const engine2::TEngine2Facilities* facilities_ = nullptr;  // set once by LendFacilities
  RunHistory* history_ = nullptr;                             // set once by LendRunHistory
  const ClusterMember* cluster_ = nullptr;                    // set once by LendCluster
  const ClusterNotices* notices_ = nullptr;                   // set once by LendCluster
  const std::atomic<bool>& shuttingDown_;

  const std::shared_ptr<scheduler::TriggerQueue> fired_;
  utils::Channel<bool> syncRequests_{kSchedulerSyncCapacity};

  mutable utils::SharedMutex Lock;
  // Set once by MakeScheduler (under Lock: running flows may already read it).
  std::unique_ptr<scheduler::Scheduler> scheduler_ GUARDED_BY(Lock);
  ScheduleState state_ GUARDED_BY(Lock);
};

}  // namespace quelta::server
