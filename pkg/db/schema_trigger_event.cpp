/*
 * Checks, lists and writes the rows of `trigger_event`. Creates and admin edits go through hooks
 * that validate the record, while run statistics and deactivation are direct SQL without a hook,
 * so a row that would no longer pass Validate can still be switched off. ApplyEventTriggerEdit and
 * UpdateEventTriggerEdit name the same nine fields and must change together: one missing from the
 * second is copied but not written.
 */
#include "pkg/db/schema_trigger_event.h"

#include <chrono>

#include "pkg/db/stamp.h"
#include "pkg/utils/duration.h"

namespace quelta::db {

Result<void> ValidateEventRetention(const std::optional<std::string>& retention) {
  if (!retention || retention->empty()) return {};
  auto d = utils::ParseDuration(*retention);
  if (!d) return Fail("invalid event retention duration");
  // The bound is inclusive: 600 seconds pass, 599 fail, and so does a zero or negative duration.
  if (*d < std::chrono::minutes(10)) return Fail("event retention must be at least 10 minutes");
  return {};
}

Result<void> SchemaTriggerEvent::Validate() const {
  if (Name.empty()) return Fail("name is required");
  if (EventType.empty()) return Fail("event type is required");
  if (Priority < -1000 || Priority > 1000) return Fail("priority should be between -1000 and 1000");
  if (FlowID.IsZero()) return Fail("target flow is required");
  return ValidateEventRetention(EventRetention);
}

Result<void> BeforeCreate(Handle&, SchemaTriggerEvent& t) { return t.Validate(); }

Result<void> BeforeUpdate(Handle&, SchemaTriggerEvent& t) {
  // Validation comes first, so a refused record keeps its former UpdatedAt.
  auto ok = t.Validate();
  if (!ok) return ok;
  t.UpdatedAt = Now();
  return {};
}

Result<std::vector<SchemaTriggerEvent>> ListEventTriggers(Handle& h) {
  return FindTriggersWithSummaries<SchemaTriggerEvent>(h, "ORDER BY event_type ASC, priority DESC, name ASC");
}

// Only FlowID is copied, not Flow, so a summary loaded into `stored` earlier still describes the
// former flow.
void ApplyEventTriggerEdit(SchemaTriggerEvent& stored, const SchemaTriggerEvent& edit) {
  stored.Name = edit.Name;
  stored.Description = edit.Description;
  stored.Active = edit.Active;
  stored.EventType = edit.EventType;
  stored.Priority = edit.Priority;
  stored.FlowID = edit.FlowID;
  stored.EventRetention = edit.EventRetention;
  stored.DisableOkEvents = edit.DisableOkEvents;
  stored.DisableErrorEvents = edit.DisableErrorEvents;
}

Result<std::int64_t> UpdateEventTriggerEdit(Handle& h, SchemaTriggerEvent& t) {
  return Update(h, t,
                UpdateColumns::Listed({"name", "description", "active", "event_type", "priority", "flow_id",
                                       "event_retention", "disable_ok_events", "disable_error_events"}));
}

Result<std::vector<SchemaTriggerEvent>> ListActiveEventTriggers(Handle& h) {
  return Find<SchemaTriggerEvent>(h, "WHERE active = true ORDER BY event_type ASC, priority DESC");
}

Result<std::int64_t> UpdateEventTriggerRun(Handle& h, const Uuid& id, utils::TimePoint ts_last_run,
                                           double duration_ms, std::string_view error) {
  // Sets just these three columns, so an admin edit made while the flow ran survives; an empty
  // `error` replaces the text of an earlier failure.
  return h.Exec(
      "UPDATE trigger_event SET ts_last_run = $1, last_run_duration_ms = $2, last_run_error = $3 WHERE id = $4",
      {FormatColumnTime(ts_last_run), ColumnCodec<double>::Write(duration_ms), std::string(error), id.ToString()});
}

Result<std::int64_t> DisableEventTrigger(Handle& h, const Uuid& id, std::string_view reason) {
  // There is no test on active: a row already off matches too, takes the new reason and is
  // counted.
  return h.Exec("UPDATE trigger_event SET active = false, last_run_error = $1, updated_at = now() WHERE id = $2",
                {std::string(reason), id.ToString()});
}

}  // namespace quelta::db
