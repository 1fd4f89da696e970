/*
 * Keeps the rows of `trigger_schedule` and decides which of them deserve a job. ShouldSchedule
 * judges a loaded record, while DbExpireSchedules switches off finished once-off rows in the
 * database itself. DeleteFinishedOnceSchedules removes only inactive rows, so a once-off trigger
 * has to be deactivated, by expiry or otherwise, before retention can take it. Edits pass through
 * the validating hook; the run, expiry and disable statements do not.
 */
#include "pkg/db/schema_trigger_schedule.h"

#include <chrono>

#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/stamp.h"

namespace quelta::db {

Result<void> SchemaTriggerSchedule::Validate() const {
  if (Name.empty()) return Fail("name is required");
  if (FlowID.IsZero()) return Fail("FlowID is required");
  // Once together with a cron text passes, and the cron text is not parsed here.
  if (!Once && Cron.empty()) return Fail("cron is required for recurring triggers");
  return ValidateEventRetention(EventRetention);
}

// The checks run in order and the first that fails gives the reason. A zero id, an inactive
// trigger or one being deleted returns false without touching `why`, so the caller's string keeps
// what it held.
bool SchemaTriggerSchedule::ShouldSchedule(utils::TimePoint now, std::string* why) const {
  auto no = [&](std::string_view reason) {
    if (why) *why = "[ShouldSchedule] trigger " + Name + " " + std::string(reason);
    return false;
  };
  if (Id.IsZero()) return false;
  if (!Active || IsDeleting) return false;
  if (!Once && Cron.empty()) return no("is not once and has no cron");
  if (Once && TsLastRun) return no("is once and has already run");
  // True can come before the window opens: at 12:00 a start of 13:00 passes and 13:01 does not. A
  // trigger refused here has to be asked about again later.
  if (RunAfterTs && *RunAfterTs > now + std::chrono::hours(1)) return no("run after is more than an hour away");
  // Also applies to recurring triggers, which DbExpireSchedules leaves active; the exact moment of
  // RunBeforeTs still passes.
  if (RunBeforeTs && now > *RunBeforeTs) return no("expiry lapsed");
  return true;
}

Result<void> BeforeCreate(Handle&, SchemaTriggerSchedule& t) { return t.Validate(); }

Result<void> BeforeUpdate(Handle&, SchemaTriggerSchedule& t) {
  auto ok = t.Validate();
  if (!ok) return ok;
  t.UpdatedAt = Now();
  return {};
}

Result<std::int64_t> DbExpireSchedules(Handle& h) {
  // The parentheses around the OR matter: AND binds tighter, so without them a recurring trigger
  // with a lapsed window would be switched off too. Testing active = true keeps rows already off
  // out of the count.
  auto n = h.Exec(
      "UPDATE trigger_schedule SET active = false WHERE once = true AND active = true AND "
      "(ts_last_run IS NOT NULL OR (run_before_ts IS NOT NULL AND now() > run_before_ts))");
  if (!n) return Fail("failed to expire schedules", n.error());
  return n;
}

Result<std::vector<SchemaTriggerSchedule>> ListActiveScheduleTriggers(Handle& h) {
  // Filters on active alone; the time window and is_deleting are left for ShouldSchedule to judge.
  return FindTriggersWithSummaries<SchemaTriggerSchedule>(h, "WHERE active = true ORDER BY name ASC");
}

Result<std::vector<SchemaTriggerSchedule>> ListCronScheduleTriggers(Handle& h) {
  // A trigger with both a cron and once set appears in this list and in the once-off list.
  return FindTriggersWithSummaries<SchemaTriggerSchedule>(h, "WHERE cron IS NOT NULL ORDER BY name ASC");
}

Result<std::vector<SchemaTriggerSchedule>> ListOnceScheduleTriggers(Handle& h) {
  // False sorts before true, so active rows come first, and the limit cuts after sorting: with 30
  // active and 500 inactive rows, the result is the 30 and the newest 170 inactive ones.
  return FindTriggersWithSummaries<SchemaTriggerSchedule>(
      h, "WHERE once = true ORDER BY (active = false) ASC, created_at DESC LIMIT " +
             std::to_string(kOnceScheduleListLimit));
}

Result<bool> ScheduleTriggerNameTaken(Handle& h, std::string_view name, const Uuid& except) {
  auto n = QueryInt(h, "SELECT count(*) FROM trigger_schedule WHERE name = $1 AND id <> $2::uuid",
                    {std::string(name), except.ToString()});
  // A failed query is passed on as an error, so it cannot be mistaken for a free name.
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// TsLastRun is kept, so a once-off trigger that has run and is set active again by an edit is
// still refused by ShouldSchedule, and DbExpireSchedules turns it off again. The fields here must
// match the columns listed in UpdateScheduleTriggerEdit.
void ApplyScheduleTriggerEdit(SchemaTriggerSchedule& stored, const SchemaTriggerSchedule& edit) {
  stored.Name = edit.Name;
  stored.Description = edit.Description;
  stored.FlowID = edit.FlowID;
  stored.Active = edit.Active;
  stored.Cron = edit.Cron;
  stored.RunAfterTs = edit.RunAfterTs;
  stored.RunBeforeTs = edit.RunBeforeTs;
  stored.Once = edit.Once;
  stored.EventRetention = edit.EventRetention;
  stored.DisableOkEvents = edit.DisableOkEvents;
  stored.DisableErrorEvents = edit.DisableErrorEvents;
}

Result<std::int64_t> UpdateScheduleTriggerEdit(Handle& h, SchemaTriggerSchedule& t) {
  return Update(h, t,
                UpdateColumns::Listed({"name", "description", "flow_id", "active", "cron", "run_after_ts",
                                       "run_before_ts", "once", "event_retention", "disable_ok_events",
                                       "disable_error_events"}));
}

Result<std::int64_t> UpdateScheduleTriggerRun(Handle& h, const SchemaTriggerSchedule& t) {
  // Active comes from the caller's copy and replaces whatever the row holds by now.
  return h.Exec(
      "UPDATE trigger_schedule SET ts_last_run = $1, last_run_duration_ms = $2, last_run_error = $3, active = $4 "
      "WHERE id = $5",
      {ColumnCodec<std::optional<utils::TimePoint>>::Write(t.TsLastRun), ColumnCodec<double>::Write(t.LastRunDurationMs),
       t.LastRunError, ColumnCodec<bool>::Write(t.Active), t.Id.ToString()});
}

Result<std::int64_t> UpdateScheduleTriggerRunStats(Handle& h, const SchemaTriggerSchedule& t) {
  return h.Exec("UPDATE trigger_schedule SET ts_last_run = $1, last_run_duration_ms = $2, last_run_error = $3 WHERE id = $4",
                {ColumnCodec<std::optional<utils::TimePoint>>::Write(t.TsLastRun),
                 ColumnCodec<double>::Write(t.LastRunDurationMs), t.LastRunError, t.Id.ToString()});
}

Result<std::int64_t> DisableScheduleTrigger(Handle& h, const Uuid& id, std::string_view reason) {
  return h.Exec("UPDATE trigger_schedule SET active = false, last_run_error = $1, updated_at = now() WHERE id = $2",
                {std::string(reason), id.ToString()});
}

Result<std::int64_t> DeleteFinishedOnceSchedules(Handle& h, utils::TimePoint before) {
  // Either date is enough, and both compare with the one bound value. An inactive trigger that
  // never ran and has no window end matches neither and stays.
  return h.Exec(
      "DELETE FROM trigger_schedule WHERE cron IS NULL AND once = true AND active = false AND "
      "((ts_last_run IS NOT NULL AND ts_last_run < $1) OR (run_before_ts IS NOT NULL AND run_before_ts < $1))",
      {FormatColumnTime(before)});
}

}  // namespace quelta::db
