#pragma once
// The TriggerService: the rules of the event-trigger and schedule-trigger
// endpoints.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/server/services/refusal.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/times.h"

namespace quelta::server {

// How the service asks the running server to read a trigger table again; each
// returns false when the sync service no longer takes requests.
struct TriggerSyncRequests {
  std::function<bool()> EventTriggers;
  std::function<bool()> ScheduleTriggers;
};

// What the service reads of the running server to tell when a schedule trigger
// runs next: the server's clock, and the job scheduler's due time of a trigger's
// job (nothing when it holds none of that timing).
struct ScheduleTimes {
  const utils::Clock* Clock = &utils::SystemClock();
  std::function<std::optional<utils::TimePoint>(const db::SchemaTriggerSchedule&)> HeldNextRun;
};

// Owns the checks and writes of both kinds of trigger. Every change that reached
// the table is followed by a sync request, so that the running server's trigger
// tables pick it up; a refused change requests none. Records given back carry the
// detail summary of their flow, lists the list summary; schedule triggers given back carry their next run
// ("ts_next_run", ScheduleNextRun; never stored). A trigger runs only task
// and graph flows, so creates and updates alike refuse any other target. Holds no
// state of its own; shared by every handler thread.
class TriggerService {
 public:
  TriggerService(std::shared_ptr<db::Pool> db, TriggerSyncRequests sync, ScheduleTimes times = {});

  Outcome<std::vector<db::SchemaTriggerEvent>> ListEventTriggers();
  Outcome<std::vector<db::SchemaTriggerSchedule>> ListCronSchedules();
  Outcome<std::vector<db::SchemaTriggerSchedule>> ListOnceSchedules();
  // R is db::SchemaTriggerEvent or db::SchemaTriggerSchedule. A read that fails
  // counts as finding no row.
  template <class R>
  Outcome<R> Get(std::string_view id);
  // Refusals: (schedules) the name taken, the flow missing or of another mode,
  // (schedules) an invalid cron text, the record's own check, the write failing.
  Outcome<db::SchemaTriggerEvent> Create(db::SchemaTriggerEvent rec);
  Outcome<db::SchemaTriggerSchedule> Create(db::SchemaTriggerSchedule rec);
  // Merges `edit` into the stored trigger `id` and writes it; the refusals of
  // Create, and no such trigger.
  Outcome<db::SchemaTriggerEvent> Update(std::string_view id, const db::SchemaTriggerEvent& edit);
  Outcome<db::SchemaTriggerSchedule> Update(std::string_view id, const db::SchemaTriggerSchedule& edit);
  template <class R>
  Outcome<void> Delete(std::string_view id);

 private:
  template <class R>
  Outcome<R> insert(R rec, db::SchemaFlow flow);
  template <class R>
  Outcome<R> update(R stored, const R& edit);
  template <class R>
  bool requestSync();
  Outcome<db::SchemaFlow> targetFlow(const db::Uuid& flowId, std::string_view wrongMode);
  Outcome<void> checkScheduleName(const std::string& name, const db::Uuid& except);
  // Sets the trigger's TsNextRun from the clock and the job scheduler.
  void fillNextRun(db::SchemaTriggerSchedule& t) const;

  const std::shared_ptr<db::Pool> db_;
  const TriggerSyncRequests sync_;
  const ScheduleTimes times_;
};

}  // namespace quelta::server
