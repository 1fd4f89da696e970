#pragma once
// Table `trigger_event`: runs a flow when an event of a type is raised.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_trigger_common.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// Checks a trigger's event_retention: absent or empty passes; otherwise it must
// be a duration ("invalid event retention duration") of at least 10 minutes
// ("event retention must be at least 10 minutes").
Result<void> ValidateEventRetention(const std::optional<std::string>& retention);

// One event trigger row. A plain value.
struct SchemaTriggerEvent {
  Uuid Id;
  std::string Name;
  std::string Description;
  bool Active = false;
  std::string EventType;
  int Priority = 0;  // -1000 to 1000, higher runs first
  Uuid FlowID;
  SchemaFlow Flow;  // no column
  std::optional<utils::TimePoint> TsLastRun;  // column without time zone, kept in UTC
  std::string LastRunError;
  double LastRunDurationMs = 0;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;
  std::optional<std::string> EventRetention;
  bool DisableOkEvents = false;
  bool DisableErrorEvents = false;

  // In order: "name is required", "event type is required", "priority should be
  // between -1000 and 1000", "target flow is required", then ValidateEventRetention.
  Result<void> Validate() const;

  static constexpr std::string_view TableName() { return "trigger_event"; }
  static constexpr auto DbColumns() {
    using R = SchemaTriggerEvent;
    return std::tuple_cat(std::tuple{Col("id", &R::Id, kHasDefault),
                                     Col("name", &R::Name),
                                     Col("description", &R::Description, kDefaultNull),
                                     Col("active", &R::Active, kHasDefault),
                                     Col("event_type", &R::EventType),
                                     Col("priority", &R::Priority, kHasDefault),
                                     Col("flow_id", &R::FlowID),
                                     Col("ts_last_run", &R::TsLastRun, kDefaultNull)},
                          TriggerTailColumns<R>());
  }
  static constexpr auto JsonFields() {
    using R = SchemaTriggerEvent;
    return std::tuple_cat(std::tuple{utils::Field("id", &R::Id),
                                     utils::Field("name", &R::Name),
                                     utils::Field("description", &R::Description),
                                     utils::Field("active", &R::Active),
                                     utils::Field("event_type", &R::EventType),
                                     utils::Field("priority", &R::Priority),
                                     utils::Field("flow_id", &R::FlowID),
                                     utils::Field("flow", &R::Flow),
                                     utils::Field("ts_last_run", &R::TsLastRun)},
                          TriggerTailJsonFields<R>());
  }
};

// Create: Validate. Update: Validate, then stamp.
Result<void> BeforeCreate(Handle& h, SchemaTriggerEvent& t);
Result<void> BeforeUpdate(Handle& h, SchemaTriggerEvent& t);

// Every trigger, active or not, ordered by event type, then priority (highest
// first), then name, each with the list summary of its flow.
Result<std::vector<SchemaTriggerEvent>> ListEventTriggers(Handle& h);
// Copies into `stored` the fields that an admin update sets (name, description,
// active, event type, priority, flow, event retention and the two event flags);
// the others keep their stored values.
void ApplyEventTriggerEdit(SchemaTriggerEvent& stored, const SchemaTriggerEvent& edit);
// Writes those columns (zero values included) and updated_at to the row with
// `t`'s id, after the update hook. Gives the rows changed.
Result<std::int64_t> UpdateEventTriggerEdit(Handle& h, SchemaTriggerEvent& t);

// The active triggers ordered by event type ascending, then priority descending
// (the flow member is not loaded).
Result<std::vector<SchemaTriggerEvent>> ListActiveEventTriggers(Handle& h);
// Writes the run statistics of trigger `id` (no hook, updated_at untouched).
Result<std::int64_t> UpdateEventTriggerRun(Handle& h, const Uuid& id, utils::TimePoint ts_last_run,
                                           double duration_ms, std::string_view error);
// Deactivates trigger `id` with `reason` as last_run_error, updated_at = now().
// Gives the rows changed (0 when the trigger is gone).
Result<std::int64_t> DisableEventTrigger(Handle& h, const Uuid& id, std::string_view reason);

}  // namespace quelta::db
