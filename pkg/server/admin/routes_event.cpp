// The stored events: kinds and types with their counts, a paged list, one event,
// deletion. The ids of the single-event routes must be canonical UUIDs; anything
// else the route pattern lets through is refused before the database sees it.

#include "pkg/db/schema_event.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

namespace {

// One page of the event list as answered.
struct EventPage {
  std::int64_t Page = 1;
  std::int64_t Limit = 1;
  std::int64_t Total = 0;
  std::vector<db::SchemaEvent> Data;  // each without its data

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("page", &EventPage::Page), utils::Field("limit", &EventPage::Limit),
                      utils::Field("total", &EventPage::Total), utils::Field("data", &EventPage::Data)};
  }
};

}  // namespace

void handleRouteEventTypes(RouteServices& s, httpserver::Context& c) {
  auto counts = db::CountEventTypes(*s.Db);
  if (!counts) return SendApiError(c.response, 404, "Error " + QueryFailure("[events] types", counts.error()));
  SendRecordList(c.response, 200, *counts);
}

void handleRouteEventList(RouteServices& s, httpserver::Context& c) {
  db::EventListQuery q{.Kind = c.request.Query("kind").value_or(""),
                       .Type = c.request.Query("type").value_or(""),
                       .Page = QueryInt(c.request, "page", 1),
                       .Limit = QueryInt(c.request, "limit", 100)};
  auto total = db::CountEvents(*s.Db, q);
  if (!total)
    return SendApiError(c.response, 422, "Failed to fetch event count: " + QueryFailure("[events] count", total.error()));
  q = db::ClampEventListQuery(q);
  auto rows = db::ListEvents(*s.Db, q);
  if (!rows) return SendApiError(c.response, 422, "Failed to fetch events: " + QueryFailure("[events] list", rows.error()));
  SendRecord(c.response, 200, EventPage{.Page = q.Page, .Limit = q.Limit, .Total = *total, .Data = std::move(*rows)});
}

void handleRouteEventGet(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  auto event = db::FindById<db::SchemaEvent>(*s.Db, id->ToString());
  if (!event) return SendApiError(c.response, 422, "Failed to fetch event: " + QueryFailure("[events] get", event.error()));
  SendRecord(c.response, 200, *event);
}

void handleRouteEventDelete(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  auto n = db::DeleteById<db::SchemaEvent>(*s.Db, id->ToString());
  if (!n) return SendApiError(c.response, 422, "Failed to delete event: " + QueryFailure("[events] delete", n.error()));
  c.response.SendStatus(*n == 1 ? 200 : 404);
}

}  // namespace quelta::server
