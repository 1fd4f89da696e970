// The event-trigger and schedule-trigger endpoints of the admin API. The rules,
// the writes and the sync requests are TriggerService's.

#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

namespace {

// Create: the body, or its reader's words with 503. Update: the body, or 422
// "Invalid input".
template <class R>
void CreateTrigger(RouteServices& s, httpserver::Context& c) {
  // R cannot be deduced from the parameters, so each caller names the record type.
  auto rec = ReadRecordBody<R>(c.request);
  if (!rec) return SendApiError(c.response, 503, rec.error().message);
  // The type of the record tells the service which kind of trigger to create, so one template
  // serves both; the record is moved, as it is not used afterwards.
  AnswerRecord(c.response, 201, s.Triggers.Create(std::move(*rec)));
}

// The id comes from the path and is passed beside the edit. The reader's message is not shown to
// the client, unlike in CreateTrigger.
template <class R>
void UpdateTrigger(RouteServices& s, httpserver::Context& c) {
  auto edit = ReadRecordBody<R>(c.request);
  if (!edit) return SendApiError(c.response, 422, "Invalid input");
  AnswerRecord(c.response, 200, s.Triggers.Update(c.Param("id"), *edit));
}

}  // namespace

// ---- Event triggers ----

void handleRouteTriggerEventList(RouteServices& s, httpserver::Context& c) {
  AnswerList(c.response, 200, s.Triggers.ListEventTriggers());
}

void handleRouteTriggerEventCreate(RouteServices& s, httpserver::Context& c) {
  CreateTrigger<db::SchemaTriggerEvent>(s, c);
}

void handleRouteTriggerEventGet(RouteServices& s, httpserver::Context& c) {
  // The kind is named explicitly, since a path id alone does not tell an event trigger from a
  // schedule.
  AnswerRecord(c.response, 200, s.Triggers.Get<db::SchemaTriggerEvent>(c.Param("id")));
}

void handleRouteTriggerEventUpdate(RouteServices& s, httpserver::Context& c) {
  UpdateTrigger<db::SchemaTriggerEvent>(s, c);
}

void handleRouteTriggerEventDelete(RouteServices& s, httpserver::Context& c) {
  // As with Get, the type argument decides which kind of trigger is deleted.
  AnswerDone(c.response, s.Triggers.Delete<db::SchemaTriggerEvent>(c.Param("id")));
}

// ---- Schedule triggers ----

void handleRouteTriggerScheduleListCron(RouteServices& s, httpserver::Context& c) {
  // Cron and one-time schedules have a list each, while the handlers for a single schedule below
  // use one record type for both.
  AnswerList(c.response, 200, s.Triggers.ListCronSchedules());
}

void handleRouteTriggerScheduleListOnce(RouteServices& s, httpserver::Context& c) {
  AnswerList(c.response, 200, s.Triggers.ListOnceSchedules());
}

void handleRouteTriggerScheduleCreate(RouteServices& s, httpserver::Context& c) {
  // Goes through the same template as event triggers, so a change to its error answers reaches
  // both kinds.
  CreateTrigger<db::SchemaTriggerSchedule>(s, c);
}

void handleRouteTriggerScheduleGet(RouteServices& s, httpserver::Context& c) {
  AnswerRecord(c.response, 200, s.Triggers.Get<db::SchemaTriggerSchedule>(c.Param("id")));
}

void handleRouteTriggerScheduleUpdate(RouteServices& s, httpserver::Context& c) {
  UpdateTrigger<db::SchemaTriggerSchedule>(s, c);
}

void handleRouteTriggerScheduleDelete(RouteServices& s, httpserver::Context& c) {
  // Must name the schedule type: with the event type the id would be looked for among the wrong
  // kind of trigger.
  AnswerDone(c.response, s.Triggers.Delete<db::SchemaTriggerSchedule>(c.Param("id")));
}

}  // namespace quelta::server
