/*
 * Checks and writes event and schedule triggers, sharing one path for both kinds through templates
 * and a traits struct. A create checks the target flow and then inserts; an update loads the
 * stored row, merges the edit into it and writes it back. Schedules pass extra checks of their
 * name and cron text first. After a successful write or delete the running server is asked to read
 * the table again, and only then is the answer filled in with the flow and, for schedules, the
 * next run.
 */
#include "pkg/server/services/triggers.h"

#include <string>
#include <type_traits>

#include "pkg/db/record.h"
#include "pkg/server/services/schedule_next_run.h"
#include "pkg/utils/cron.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

// The words of the trigger endpoints' answers.
namespace trigger_words {
constexpr std::string_view kScheduleNameTaken = "A schedule trigger with this key already exists";
constexpr std::string_view kFlowNotFound = "Flow not found";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kCronInvalid = "Invalid cron spec";
}  // namespace trigger_words

// What the two kinds of trigger differ in.
template <class R>
struct TriggerKind;

// Holds what update and insert need for this kind: the words of its refusals, the function that
// merges an edit into a stored record, and the one that writes the result. The shared templates
// call these through TriggerKind<R>, so a new kind needs a specialisation with the same four
// names.
template <>
struct TriggerKind<db::SchemaTriggerEvent> {
  static constexpr std::string_view kSaveFailed = "Failed to save event trigger";
  static constexpr std::string_view kWrongMode = "Event triggers only support task and graph flows";
  static constexpr auto Apply = &db::ApplyEventTriggerEdit;
  static constexpr auto WriteEdit = &db::UpdateEventTriggerEdit;
};

template <>
struct TriggerKind<db::SchemaTriggerSchedule> {
  static constexpr std::string_view kSaveFailed = "Failed to save schedule trigger";
  static constexpr std::string_view kWrongMode = "Schedule triggers only support task and graph flows";
  static constexpr auto Apply = &db::ApplyScheduleTriggerEdit;
  static constexpr auto WriteEdit = &db::UpdateScheduleTriggerEdit;
};

// The database's own error texts stay in the log: an answer names only what failed.
constexpr std::string_view kLogWhat = "[api:triggers] database error";

// A failed list: 422 "<failure>: database error", also when the database cannot be reached.
std::unexpected<Refusal> RefuseList(std::string_view failure, const Error& err) {
  // The texts are joined, so "Failed to fetch event triggers" is answered as "Failed to fetch
  // event triggers: database error".
  return RefuseQuery({.Status = 422, .Prefix = std::string(failure) + ": database error", .Words = ErrorWords::kNone,
                      .Unavailable503 = false},
                     kLogWhat, err);
}

// A read that fails counts as finding no row.
std::unexpected<Refusal> RefuseMissing(const Error& err) {
  return RefuseQuery({.Status = 404, .Prefix = trigger_words::kNotFound, .Words = ErrorWords::kNone, .Unavailable503 = false},
                     kLogWhat, err);
}

// A write or check that the database failed: the target flow went away between
// the check and the write (its foreign key refused the row), or `saveFailed`.
std::unexpected<Refusal> RefuseTriggerWrite(std::string_view saveFailed, const Error& err) {
  if (db::IsConstraintRefusal(err)) {
    log::Error(kLogWhat, {log::Err(err)});
    return Refuse(422, trigger_words::kFlowNotFound);
  }
  return RefuseQuery({.Status = 422, .Prefix = saveFailed, .Words = ErrorWords::kNone, .Unavailable503 = false},
                     kLogWhat, err);
}

// "Invalid cron spec: %s" for a cron text that is not empty and fails the check.
Outcome<void> CheckCron(const std::string& cron) {
  // An empty text passes, so a schedule without a cron expression is left to the record's own
  // Validate.
  if (cron.empty()) return {};
  if (auto ok = utils::ValidateCronSpec(cron); !ok)
    return Refuse(422, std::string(trigger_words::kCronInvalid) + ": " + ok.error().message);
  return {};
}

}  // namespace

TriggerService::TriggerService(std::shared_ptr<db::Pool> db, TriggerSyncRequests sync, ScheduleTimes times)
    : db_(std::move(db)), sync_(std::move(sync)), times_(std::move(times)) {}

void TriggerService::fillNextRun(db::SchemaTriggerSchedule& t) const {
  // HeldNextRun may be unset, as it is with the default ScheduleTimes, and calling an empty
  // std::function throws. Without a held time, an "@every" trigger of 5 minutes seen at 12:00 is
  // shown as due at 12:05.
  auto held = times_.HeldNextRun ? times_.HeldNextRun(t) : std::nullopt;
  t.TsNextRun = ScheduleNextRun(t, times_.Clock->Now(), held);
}

// The primary template is declared but has no body, so each kind needs its own specialisation.
// They stand before insert, update and Delete because a specialisation must be declared before the
// first use that would instantiate the template.
template <>
bool TriggerService::requestSync<db::SchemaTriggerEvent>() {
  return sync_.EventTriggers();
}

template <>
bool TriggerService::requestSync<db::SchemaTriggerSchedule>() {
  return sync_.ScheduleTriggers();
}

Outcome<db::SchemaFlow> TriggerService::targetFlow(const db::Uuid& flowId, std::string_view wrongMode) {
  // The summary columns are read because the same flow is later attached to the answer, which
  // saves a second read. They must include the mode, which is checked below.
  auto flow = db::FindFlowById(*db_, flowId.ToString(), db::FlowDetailSummaryColumns());
  if (!flow) {
    // Only a real failure is logged; the caller gets the same refusal as for a flow that does not
    // exist.
    if (!db::IsNotFound(flow.error())) log::Error(kLogWhat, {log::Err(flow.error())});
    return Refuse(422, trigger_words::kFlowNotFound);
  }
  if (flow->Mode != "task" && flow->Mode != "graph") return Refuse(422, wrongMode);
  return std::move(*flow);
}

Outcome<void> TriggerService::checkScheduleName(const std::string& name, const db::Uuid& except) {
  auto taken = db::ScheduleTriggerNameTaken(*db_, name, except);
  // A check that could not run counts as a failed save, so the trigger is not written on an
  // unknown result.
  if (!taken) return RefuseTriggerWrite(TriggerKind<db::SchemaTriggerSchedule>::kSaveFailed, taken.error());
  if (*taken) return Refuse(422, trigger_words::kScheduleNameTaken);
  return {};
}

Outcome<std::vector<db::SchemaTriggerEvent>> TriggerService::ListEventTriggers() {
  auto rows = db::ListEventTriggers(*db_);
  if (!rows) return RefuseList("Failed to fetch event triggers", rows.error());
  return std::move(*rows);
}

Outcome<std::vector<db::SchemaTriggerSchedule>> TriggerService::ListCronSchedules() {
  auto rows = db::ListCronScheduleTriggers(*db_);
  if (!rows) return RefuseList("Failed to fetch cron schedules", rows.error());
  // The next run depends on the present time, so it is worked out anew on each read.
  for (auto& t : *rows) fillNextRun(t);
  return std::move(*rows);
}

Outcome<std::vector<db::SchemaTriggerSchedule>> TriggerService::ListOnceSchedules() {
  auto rows = db::ListOnceScheduleTriggers(*db_);
  if (!rows) return RefuseList("Failed to fetch once-off schedules", rows.error());
  for (auto& t : *rows) fillNextRun(t);
  return std::move(*rows);
}

template <class R>
Outcome<R> TriggerService::Get(std::string_view id) {
  auto row = db::FindTriggerWithSummary<R>(*db_, id);
  if (!row) return RefuseMissing(row.error());
  // This has to be if constexpr: fillNextRun takes only a schedule, so a plain if would not
  // compile for event triggers.
  if constexpr (std::is_same_v<R, db::SchemaTriggerSchedule>) fillNextRun(*row);
  return std::move(*row);
}

template <class R>
Outcome<R> TriggerService::insert(R rec, db::SchemaFlow flow) {
  // Callers have already checked the target flow; this last check covers the record's own fields
  // before anything is written.
  if (auto ok = rec.Validate(); !ok) return Refuse(422, ok.error().message);
  if (auto ok = db::Create(*db_, rec); !ok) return RefuseTriggerWrite(TriggerKind<R>::kSaveFailed, ok.error());
  // Requested after the insert, so that the server finds the new row when it reads the table
  // again.
  requestSync<R>();
  // The flow is attached for the answer only, after the record has been written.
  rec.Flow = std::move(flow);
  if constexpr (std::is_same_v<R, db::SchemaTriggerSchedule>) fillNextRun(rec);
  return rec;
}

template <class R>
Outcome<R> TriggerService::update(R stored, const R& edit) {
  using Kind = TriggerKind<R>;
  // The edit is merged first, so the checks below judge the record as it will be stored, including
  // the flow it will point to, and not the edit alone.
  Kind::Apply(stored, edit);
  if (auto ok = stored.Validate(); !ok) return Refuse(422, ok.error().message);
  auto flow = targetFlow(stored.FlowID, Kind::kWrongMode);
  if (!flow) return std::unexpected(flow.error());
  auto changed = Kind::WriteEdit(*db_, stored);
  if (!changed) return RefuseTriggerWrite(Kind::kSaveFailed, changed.error());
  // The trigger was found before the merge, so a count of 0 means it was deleted meanwhile.
  // Returning here also skips the sync request, as nothing changed.
  if (*changed != 1) return Refuse(404, trigger_words::kNotFound);
  requestSync<R>();
  stored.Flow = std::move(*flow);
  if constexpr (std::is_same_v<R, db::SchemaTriggerSchedule>) fillNextRun(stored);
  return stored;
}

Outcome<db::SchemaTriggerEvent> TriggerService::Create(db::SchemaTriggerEvent rec) {
  auto flow = targetFlow(rec.FlowID, TriggerKind<db::SchemaTriggerEvent>::kWrongMode);
  if (!flow) return std::unexpected(flow.error());
  return insert(std::move(rec), std::move(*flow));
}

Outcome<db::SchemaTriggerSchedule> TriggerService::Create(db::SchemaTriggerSchedule rec) {
  // The checks run in the order name, flow, cron text, record, and the first that fails decides
  // the answer. The default id stands for "no trigger to leave out", as the new one has no row
  // yet.
  if (auto ok = checkScheduleName(rec.Name, db::Uuid{}); !ok) return std::unexpected(ok.error());
  auto flow = targetFlow(rec.FlowID, TriggerKind<db::SchemaTriggerSchedule>::kWrongMode);
  if (!flow) return std::unexpected(flow.error());
  if (auto ok = CheckCron(rec.Cron); !ok) return std::unexpected(ok.error());
  return insert(std::move(rec), std::move(*flow));
}

Outcome<db::SchemaTriggerEvent> TriggerService::Update(std::string_view id, const db::SchemaTriggerEvent& edit) {
  auto stored = db::FindTrigger<db::SchemaTriggerEvent>(*db_, id);
  if (!stored) return RefuseMissing(stored.error());
  return update(std::move(*stored), edit);
}

Outcome<db::SchemaTriggerSchedule> TriggerService::Update(std::string_view id, const db::SchemaTriggerSchedule& edit) {
  auto stored = db::FindTrigger<db::SchemaTriggerSchedule>(*db_, id);
  if (!stored) return RefuseMissing(stored.error());
  // The body's own id tells the trigger apart from the others: a body without
  // one finds the trigger's own name taken.
  if (auto ok = checkScheduleName(edit.Name, edit.Id); !ok) return std::unexpected(ok.error());
  // The cron text is checked as posted, before the merge in update, so a bad one is refused
  // without touching the stored record.
  if (auto ok = CheckCron(edit.Cron); !ok) return std::unexpected(ok.error());
  return update(std::move(*stored), edit);
}

template <class R>
Outcome<void> TriggerService::Delete(std::string_view id) {
  auto n = db::DeleteTrigger<R>(*db_, id);
  // A failure is logged here because the answer below does not tell it apart from a trigger that
  // was not there.
  if (!n && !db::IsNotFound(n.error())) log::Error(kLogWhat, {log::Err(n.error())});
  // The order matters: the count may be read only when the delete gave a result. No sync is
  // requested on this path.
  if (!n || *n != 1) return Refuse(404, "", RefusalForm::kStatusOnly);
  requestSync<R>();
  return {};
}

// The bodies of Get and Delete are in this source file, so other files can link to them only if
// both kinds are instantiated here. The private templates need no such lines, as Create and Update
// use them in this file.
template Outcome<db::SchemaTriggerEvent> TriggerService::Get<db::SchemaTriggerEvent>(std::string_view);
template Outcome<db::SchemaTriggerSchedule> TriggerService::Get<db::SchemaTriggerSchedule>(std::string_view);
template Outcome<void> TriggerService::Delete<db::SchemaTriggerEvent>(std::string_view);
template Outcome<void> TriggerService::Delete<db::SchemaTriggerSchedule>(std::string_view);

}  // namespace quelta::server
