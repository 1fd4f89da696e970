#pragma once
// When a schedule trigger runs next, by the rules of the job scheduler.

#include <optional>

#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/utils/times.h"

namespace quelta::server {

// The next run of trigger `t` at `now`, or nothing when it runs no more (inactive,
// being deleted, a once-off one that has run or whose window has closed, a text
// that does not parse, a cron expression that matches no minute in ten years).
//   cron:     its first matching minute after `now`, read in the expression's
//             zone or else the server's;
//   "@every": `held` (the job scheduler's due time of the trigger's job); before
//             the scheduler holds the job, one interval from `now`, as its first
//             run is one interval after the job is added;
//   once-off: its run-after time, or `now` when that has passed (it runs at once).
std::optional<utils::TimePoint> ScheduleNextRun(const db::SchemaTriggerSchedule& t, utils::TimePoint now,
                                                std::optional<utils::TimePoint> held);

}  // namespace quelta::server
