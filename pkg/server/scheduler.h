#pragma once
// Schedule triggers as jobs of the job scheduler: how a cached trigger becomes
// its job. The runs, syncs and switch-off are Server methods (scheduler.cpp).

#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/scheduler/scheduler.h"

namespace quelta::server {

// The job of a schedule trigger: identified by the trigger id, its cron text
// (empty for a once-off trigger), once flag and window.
scheduler::Job ScheduleTriggerJob(const db::SchemaTriggerSchedule& trigger);

}  // namespace quelta::server
