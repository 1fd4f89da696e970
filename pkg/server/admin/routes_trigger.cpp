// The event-trigger and schedule-trigger endpoints of the admin API. Every
// change is followed by a sync request, so that the running server's trigger
// tables pick it up; a refused change requests none. Answers that hold one
// trigger carry the detail summary of its flow, lists the list summary.
//
// A trigger can only run task and graph flows, so creates and updates alike
// refuse any other target. The database's own error texts stay in the log: an
// answer names only what failed.

#include <optional>
#include <string>
#include <vector>

#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"
#include "pkg/utils/cron.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

constexpr std::string_view kScheduleNameTaken = "A schedule trigger with this key already exists";

// What the endpoints of the two kinds of trigger differ in.
template <class R>
struct TriggerKind;

template <>
struct TriggerKind<db::SchemaTriggerEvent> {
  static constexpr std::string_view kName = "event trigger";
  static constexpr std::string_view kWrongMode = "Event triggers only support task and graph flows";
  static constexpr auto Apply = &db::ApplyEventTriggerEdit;
  static constexpr auto WriteEdit = &db::UpdateEventTriggerEdit;
  static bool RequestSync(RouteServices& s) { return s.Events.SendTriggerSyncRequest(); }
};

template <>
struct TriggerKind<db::SchemaTriggerSchedule> {
  static constexpr std::string_view kName = "schedule trigger";
  static constexpr std::string_view kWrongMode = "Schedule triggers only support task and graph flows";
  static constexpr auto Apply = &db::ApplyScheduleTriggerEdit;
  static constexpr auto WriteEdit = &db::UpdateScheduleTriggerEdit;
  static bool RequestSync(RouteServices& s) { return s.Schedules.SendSyncRequest(); }
};

// Logs a failed query; a missing row is no failure of the database.
void LogQueryFailure(const Error& err) {
  if (!db::IsNotFound(err)) log::Error("[api:triggers] database error", {log::Err(err)});
}

// The answer text of a write or check that the database failed.
std::string DatabaseFailure(const Error& err, std::string_view what) {
  LogQueryFailure(err);
  // The target flow went away between the check and the write.
  if (db::IsConstraintRefusal(err)) return "Flow not found";
  return "Failed to save " + std::string(what);
}

// The target flow `flowId` with the detail summary columns, which is what the
// answer carries. Fails with the answer text: "Flow not found", `wrongMode` for
// a flow that is neither task nor graph.
Result<db::SchemaFlow> TargetFlow(RouteServices& s, const db::Uuid& flowId, std::string_view wrongMode) {
  auto flow = db::FindFlowById(*s.Db, flowId.ToString(), db::FlowDetailSummaryColumns());
  if (!flow) {
    LogQueryFailure(flow.error());
    return Fail("Flow not found");
  }
  if (flow->Mode != "task" && flow->Mode != "graph") return Fail(std::string(wrongMode));
  return flow;
}

// "Invalid cron spec: %s" for a cron text that is not empty and fails the check.
Result<void> CheckCron(const std::string& cron) {
  if (cron.empty()) return {};
  if (auto ok = utils::ValidateCronSpec(cron); !ok) return Fail("Invalid cron spec", ok.error());
  return {};
}

// Whether another schedule trigger than `except` holds `name`; the answer text
// when it does or the check failed.
Result<void> CheckScheduleName(RouteServices& s, const std::string& name, const db::Uuid& except) {
  auto taken = db::ScheduleTriggerNameTaken(*s.Db, name, except);
  if (!taken) return Fail(DatabaseFailure(taken.error(), TriggerKind<db::SchemaTriggerSchedule>::kName));
  if (*taken) return Fail(std::string(kScheduleNameTaken));
  return {};
}

template <class R>
void ListAnswer(httpserver::Context& c, const Result<std::vector<R>>& rows, std::string_view failure) {
  if (!rows) {
    LogQueryFailure(rows.error());
    return SendApiError(c.response, 422, std::string(failure) + ": database error");
  }
  SendRecordList(c.response, 200, *rows);
}

// A read that fails counts as finding no row.
template <class R>
void GetAnswer(RouteServices& s, httpserver::Context& c) {
  auto row = db::FindTriggerWithSummary<R>(*s.Db, c.Param("id"));
  if (!row) {
    LogQueryFailure(row.error());
    return SendApiError(c.response, 404, "Not found");
  }
  SendRecord(c.response, 200, *row);
}

// The stored trigger addressed by the path, or nothing with the 404 answered.
template <class R>
std::optional<R> StoredOr404(RouteServices& s, httpserver::Context& c) {
  auto row = db::FindTrigger<R>(*s.Db, c.Param("id"));
  if (row) return std::move(*row);
  LogQueryFailure(row.error());
  SendApiError(c.response, 404, "Not found");
  return std::nullopt;
}

// Inserts a checked new trigger, asks for a sync and answers 201 with it and
// the summary of its flow `flow`.
template <class R>
void InsertAndAnswer(RouteServices& s, httpserver::Context& c, R& rec, db::SchemaFlow flow) {
  if (auto ok = rec.Validate(); !ok) return SendApiError(c.response, 422, ok.error().message);
  if (auto ok = db::Create(*s.Db, rec); !ok)
    return SendApiError(c.response, 422, DatabaseFailure(ok.error(), TriggerKind<R>::kName));
  TriggerKind<R>::RequestSync(s);
  rec.Flow = std::move(flow);
  SendRecord(c.response, 201, rec);
}

// Merges the update body `edit` into the stored trigger, checks and writes it,
// asks for a sync and answers 200 with it and the summary of its flow.
template <class R>
void UpdateAndAnswer(RouteServices& s, httpserver::Context& c, R& stored, const R& edit) {
  using Kind = TriggerKind<R>;
  Kind::Apply(stored, edit);
  if (auto ok = stored.Validate(); !ok) return SendApiError(c.response, 422, ok.error().message);
  auto flow = TargetFlow(s, stored.FlowID, Kind::kWrongMode);
  if (!flow) return SendApiError(c.response, 422, flow.error().message);
  auto changed = Kind::WriteEdit(*s.Db, stored);
  if (!changed) return SendApiError(c.response, 422, DatabaseFailure(changed.error(), Kind::kName));
  if (*changed != 1) return SendApiError(c.response, 404, "Not found");
  Kind::RequestSync(s);
  stored.Flow = std::move(*flow);
  SendRecord(c.response, 200, stored);
}

template <class R>
void DeleteAnswer(RouteServices& s, httpserver::Context& c) {
  auto n = db::DeleteTrigger<R>(*s.Db, c.Param("id"));
  if (!n) LogQueryFailure(n.error());
  if (!n || *n != 1) return c.response.SendStatus(404);
  TriggerKind<R>::RequestSync(s);
  c.response.SendStatus(200);
}

}  // namespace

// ---- Event triggers ----

void handleRouteTriggerEventList(RouteServices& s, httpserver::Context& c) {
  ListAnswer(c, db::ListEventTriggers(*s.Db), "Failed to fetch event triggers");
}

void handleRouteTriggerEventCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaTriggerEvent>(c.request);
  if (!rec) return SendApiError(c.response, 503, rec.error().message);
  auto flow = TargetFlow(s, rec->FlowID, TriggerKind<db::SchemaTriggerEvent>::kWrongMode);
  if (!flow) return SendApiError(c.response, 422, flow.error().message);
  InsertAndAnswer(s, c, *rec, std::move(*flow));
}

void handleRouteTriggerEventGet(RouteServices& s, httpserver::Context& c) { GetAnswer<db::SchemaTriggerEvent>(s, c); }

void handleRouteTriggerEventUpdate(RouteServices& s, httpserver::Context& c) {
  auto edit = ReadRecordBody<db::SchemaTriggerEvent>(c.request);
  if (!edit) return SendApiError(c.response, 422, "Invalid input");
  auto stored = StoredOr404<db::SchemaTriggerEvent>(s, c);
  if (!stored) return;
  UpdateAndAnswer(s, c, *stored, *edit);
}

void handleRouteTriggerEventDelete(RouteServices& s, httpserver::Context& c) { DeleteAnswer<db::SchemaTriggerEvent>(s, c); }

// ---- Schedule triggers ----

void handleRouteTriggerScheduleListCron(RouteServices& s, httpserver::Context& c) {
  ListAnswer(c, db::ListCronScheduleTriggers(*s.Db), "Failed to fetch cron schedules");
}

void handleRouteTriggerScheduleListOnce(RouteServices& s, httpserver::Context& c) {
  ListAnswer(c, db::ListOnceScheduleTriggers(*s.Db), "Failed to fetch once-off schedules");
}

void handleRouteTriggerScheduleCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaTriggerSchedule>(c.request);
  if (!rec) return SendApiError(c.response, 503, rec.error().message);
  if (auto ok = CheckScheduleName(s, rec->Name, db::Uuid{}); !ok)
    return SendApiError(c.response, 422, ok.error().message);
  auto flow = TargetFlow(s, rec->FlowID, TriggerKind<db::SchemaTriggerSchedule>::kWrongMode);
  if (!flow) return SendApiError(c.response, 422, flow.error().message);
  if (auto ok = CheckCron(rec->Cron); !ok) return SendApiError(c.response, 422, ok.error().message);
  InsertAndAnswer(s, c, *rec, std::move(*flow));
}

void handleRouteTriggerScheduleGet(RouteServices& s, httpserver::Context& c) { GetAnswer<db::SchemaTriggerSchedule>(s, c); }

void handleRouteTriggerScheduleUpdate(RouteServices& s, httpserver::Context& c) {
  auto edit = ReadRecordBody<db::SchemaTriggerSchedule>(c.request);
  if (!edit) return SendApiError(c.response, 422, "Invalid input");
  auto stored = StoredOr404<db::SchemaTriggerSchedule>(s, c);
  if (!stored) return;
  // The body's own id tells the trigger apart from the others: a body without
  // one finds the trigger's own name taken.
  if (auto ok = CheckScheduleName(s, edit->Name, edit->Id); !ok)
    return SendApiError(c.response, 422, ok.error().message);
  if (auto ok = CheckCron(edit->Cron); !ok) return SendApiError(c.response, 422, ok.error().message);
  UpdateAndAnswer(s, c, *stored, *edit);
}

void handleRouteTriggerScheduleDelete(RouteServices& s, httpserver::Context& c) {
  DeleteAnswer<db::SchemaTriggerSchedule>(s, c);
}

}  // namespace quelta::server
