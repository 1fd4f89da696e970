#pragma once
// Table `trigger_schedule`: runs a flow on a cron expression or once within a
// time window.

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

// One schedule trigger row; its id is also the scheduler's job id. A plain value.
struct SchemaTriggerSchedule {
  Uuid Id;
  std::string Name;
  std::string Description;
  Uuid FlowID;
  SchemaFlow Flow;        // no column
  RawJson FlowInput;      // input of each run; the column default is {}
  Uuid SourceFlowId;      // the flow that created the trigger; zero when null
  bool Active = false;
  std::string Cron;       // cron or "@every" expression of a recurring trigger
  std::optional<utils::TimePoint> RunAfterTs;
  std::optional<utils::TimePoint> RunBeforeTs;
  bool Once = false;
  bool IsDeleting = false;
  bool IsRunning = false;
  std::optional<utils::TimePoint> TsLastRun;
  std::optional<utils::TimePoint> TsNextRun;
  std::string LastRunError;
  double LastRunDurationMs = 0;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;
  std::optional<std::string> EventRetention;
  bool DisableOkEvents = false;
  bool DisableErrorEvents = false;

  // In order: "name is required", "FlowID is required", "cron is required for
  // recurring triggers" (neither Once nor a Cron text), then ValidateEventRetention.
  Result<void> Validate() const;

  // Whether the job scheduler should hold a job for the trigger at `now`. When the
  // answer is false for a reason worth a debug line, `why` (if given) receives it,
  // e.g. "[ShouldSchedule] trigger nightly is once and has already run".
  bool ShouldSchedule(utils::TimePoint now, std::string* why = nullptr) const;

  static constexpr std::string_view TableName() { return "trigger_schedule"; }
  static constexpr auto DbColumns() {
    using R = SchemaTriggerSchedule;
    return std::tuple_cat(std::tuple{Col("id", &R::Id, kHasDefault),
                                     Col("name", &R::Name),
                                     Col("description", &R::Description, kDefaultNull),
                                     Col("flow_id", &R::FlowID),
                                     Col("flow_input", &R::FlowInput, kHasDefault),
                                     Col("source_flow_id", &R::SourceFlowId, kDefaultNull),
                                     Col("active", &R::Active, kHasDefault),
                                     Col("cron", &R::Cron, kDefaultNull),
                                     Col("run_after_ts", &R::RunAfterTs, kDefaultNull),
                                     Col("run_before_ts", &R::RunBeforeTs, kDefaultNull),
                                     Col("once", &R::Once, kHasDefault),
                                     Col("is_deleting", &R::IsDeleting, kHasDefault),
                                     Col("is_running", &R::IsRunning, kHasDefault),
                                     Col("ts_last_run", &R::TsLastRun, kDefaultNull),
                                     Col("ts_next_run", &R::TsNextRun, kDefaultNull)},
                          TriggerTailColumns<R>());
  }
  static constexpr auto JsonFields() {
    using R = SchemaTriggerSchedule;
    return std::tuple_cat(std::tuple{utils::Field("id", &R::Id),
                                     utils::Field("name", &R::Name),
                                     utils::Field("description", &R::Description),
                                     utils::Field("flow_id", &R::FlowID),
                                     utils::Field("flow", &R::Flow),
                                     utils::Field("flow_input", &R::FlowInput),
                                     utils::Field("source_flow_id", &R::SourceFlowId),
                                     utils::Field("active", &R::Active),
                                     utils::Field("cron", &R::Cron),
                                     utils::Field("run_after_ts", &R::RunAfterTs),
                                     utils::Field("run_before_ts", &R::RunBeforeTs),
                                     utils::Field("once", &R::Once),
                                     utils::Field("is_deleting", &R::IsDeleting),
                                     utils::Field("is_running", &R::IsRunning),
                                     utils::Field("ts_last_run", &R::TsLastRun),
                                     utils::Field("ts_next_run", &R::TsNextRun)},
                          TriggerTailJsonFields<R>());
  }
};

// Create: Validate. Update: Validate, then stamp.
Result<void> BeforeCreate(Handle& h, SchemaTriggerSchedule& t);
Result<void> BeforeUpdate(Handle& h, SchemaTriggerSchedule& t);

// At most this many once-off triggers are listed.
inline constexpr int kOnceScheduleListLimit = 200;

// The recurring triggers (cron not null) ordered by name, each with the list
// summary of its flow.
Result<std::vector<SchemaTriggerSchedule>> ListCronScheduleTriggers(Handle& h);
// The once-off triggers, active ones first, newest first within each group, at
// most kOnceScheduleListLimit, each with the list summary of its flow.
Result<std::vector<SchemaTriggerSchedule>> ListOnceScheduleTriggers(Handle& h);
// Whether a trigger other than `except` (every trigger when it is zero) has the
// name `name`.
Result<bool> ScheduleTriggerNameTaken(Handle& h, std::string_view name, const Uuid& except);
// Copies into `stored` the fields that an admin update sets (name, description,
// flow, active, cron, the time window, once, event retention and the two event
// flags); flow_input, source_flow_id, the run statistics and the state flags
// keep their stored values.
void ApplyScheduleTriggerEdit(SchemaTriggerSchedule& stored, const SchemaTriggerSchedule& edit);
// Writes those columns (zero values included) and updated_at to the row with
// `t`'s id, after the update hook. Gives the rows changed.
Result<std::int64_t> UpdateScheduleTriggerEdit(Handle& h, SchemaTriggerSchedule& t);

// Deactivates every active once-off trigger that has run or whose window has
// closed; gives the rows changed, or "failed to expire schedules: %s".
Result<std::int64_t> DbExpireSchedules(Handle& h);
// The active triggers ordered by name, each with its flow member read with
// SyncSchedulerCacheFlowColumns.
Result<std::vector<SchemaTriggerSchedule>> ListActiveScheduleTriggers(Handle& h);
// Writes ts_last_run, last_run_duration_ms, last_run_error and active of `t` to
// its row (no hook, updated_at untouched).
Result<std::int64_t> UpdateScheduleTriggerRun(Handle& h, const SchemaTriggerSchedule& t);
// The same without active: a recurring trigger switched off while its flow ran stays off.
Result<std::int64_t> UpdateScheduleTriggerRunStats(Handle& h, const SchemaTriggerSchedule& t);
// Deactivates trigger `id` with `reason` as last_run_error, updated_at = now().
Result<std::int64_t> DisableScheduleTrigger(Handle& h, const Uuid& id, std::string_view reason);
// Retention: deletes finished once-off triggers (no cron, once, inactive) that ran
// before `before` or whose window closed before it.
Result<std::int64_t> DeleteFinishedOnceSchedules(Handle& h, utils::TimePoint before);

}  // namespace quelta::db
