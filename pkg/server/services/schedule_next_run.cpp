/*
 * Works out when a schedule is next due, by one rule each for one-time, interval and cron
 * schedules; inactive, deleting, spent or unreadable ones give nothing.
 */
#include "pkg/server/services/schedule_next_run.h"

#include <algorithm>

#include "pkg/utils/cron.h"

namespace quelta::server {

std::optional<utils::TimePoint> ScheduleNextRun(const db::SchemaTriggerSchedule& t, utils::TimePoint now,
                                                std::optional<utils::TimePoint> held) {
  if (!t.Active || t.IsDeleting) return std::nullopt;
  if (t.Once) {
    if (t.TsLastRun || (t.RunBeforeTs && now > *t.RunBeforeTs)) return std::nullopt;
    // A start time already past becomes now, so an overdue one-time run is due at once.
    return std::max(t.RunAfterTs.value_or(now), now);
  }
  if (utils::IsEvery(t.Cron)) {
    auto every = utils::ParseEvery(t.Cron);
    if (!every) return std::nullopt;
    // A held time wins, so recalculating does not keep pushing the run back by another interval.
    return held ? held : std::optional<utils::TimePoint>(now + *every);
  }
  auto cron = utils::ParseCron(t.Cron);
  if (!cron) return std::nullopt;
  return cron->Next(now);
}

}  // namespace quelta::server
