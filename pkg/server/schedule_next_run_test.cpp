// When a schedule trigger runs next, as its answers tell: the rules of the job
// scheduler for cron expressions, "@every" intervals and once-off triggers.

#include <gtest/gtest.h>

#include "pkg/server/services/schedule_next_run.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;

// Checks ScheduleNextRun with a table of cases: each edits a fresh active trigger, passes a fixed
// current time and, for one interval, the time the scheduler already holds, then compares the
// answer with the expected time. An empty expectation means the trigger has no next run. No server
// or database takes part, and the current time is a constant, so the results do not depend on when
// the test runs.
utils::TimePoint At(std::string_view text) { return utils::ParseTime(text).value(); }

TEST(ScheduleNextRun, FollowsTheJobSchedulerForEachKindOfTrigger) {
  const utils::TimePoint now = At("2026-03-28T12:00:00Z");
  struct Case {
    const char* name;
    void (*adjust)(db::SchemaTriggerSchedule&);
    // With "@every 90s" a held 12:00:40 comes back as it stands; without one the interval counts
    // from now, and 12:00:00 plus 90 s gives 12:01:30.
    std::optional<utils::TimePoint> held;
    std::optional<utils::TimePoint> want;
  } cases[] = {
      // The zone's clock moves forward on the 29th: 09:30 there is 07:30 UTC.
      {"cron in its zone", [](db::SchemaTriggerSchedule& t) { t.Cron = "TZ=Europe/Berlin 30 9 * * *"; }, {},
       At("2026-03-29T07:30:00Z")},
      {"cron of the next minute", [](db::SchemaTriggerSchedule& t) { t.Cron = "TZ=UTC * * * * *"; }, {},
       At("2026-03-28T12:01:00Z")},
      {"cron that never matches", [](db::SchemaTriggerSchedule& t) { t.Cron = "0 0 30 2 *"; }, {}, {}},
      {"cron that does not parse", [](db::SchemaTriggerSchedule& t) { t.Cron = "0 0 *"; }, {}, {}},
      {"interval held by the scheduler", [](db::SchemaTriggerSchedule& t) { t.Cron = "@every 90s"; },
       At("2026-03-28T12:00:40Z"), At("2026-03-28T12:00:40Z")},
      {"interval not held yet", [](db::SchemaTriggerSchedule& t) { t.Cron = "@every 90s"; }, {},
       At("2026-03-28T12:01:30Z")},
      {"interval too short", [](db::SchemaTriggerSchedule& t) { t.Cron = "@every 1s"; }, {}, {}},
      {"once-off ahead",
       [](db::SchemaTriggerSchedule& t) {
         t.Once = true;
         t.RunAfterTs = At("2026-04-01T08:00:00Z");
       },
       {}, At("2026-04-01T08:00:00Z")},
      {"once-off due", [](db::SchemaTriggerSchedule& t) {
         // The start lies an hour back and the end an hour ahead, so the trigger is due at once:
         // the answer is now, not the passed start.
         t.Once = true;
         t.RunAfterTs = At("2026-03-28T11:00:00Z");
         t.RunBeforeTs = At("2026-03-28T13:00:00Z");
       },
       {}, At("2026-03-28T12:00:00Z")},
      {"once-off without a time", [](db::SchemaTriggerSchedule& t) { t.Once = true; }, {}, At("2026-03-28T12:00:00Z")},
      {"once-off that has run", [](db::SchemaTriggerSchedule& t) {
         t.Once = true;
         t.TsLastRun = At("2026-03-28T11:00:00Z");
       },
       {}, {}},
      {"once-off whose window closed", [](db::SchemaTriggerSchedule& t) {
         t.Once = true;
         // One second before now is enough to close the window, although the trigger has never
         // run.
         t.RunBeforeTs = At("2026-03-28T11:59:59Z");
       },
       {}, {}},
      {"inactive", [](db::SchemaTriggerSchedule& t) {
         t.Cron = "* * * * *";
         // The cron alone would give 12:01, so the empty answer comes from this flag.
         t.Active = false;
       },
       {}, {}},
      {"being deleted", [](db::SchemaTriggerSchedule& t) {
         t.Cron = "* * * * *";
         t.IsDeleting = true;
       },
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::SchemaTriggerSchedule t;
    // Set before adjust runs, so that the inactive case can clear it.
    t.Active = true;
    c.adjust(t);
    EXPECT_EQ(ScheduleNextRun(t, now, c.held), c.want);
  }
}

}  // namespace
}  // namespace quelta::server
