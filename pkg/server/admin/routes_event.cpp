// The stored events: kinds and types with their counts, a paged list, one event,
// deletion. The ids of the single-event routes must be canonical UUIDs; anything
// else the route pattern lets through is refused before the database sees it.
// The reads and the deletion are StoredEventService's.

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
  AnswerList(c.response, 200, s.StoredEvents.Types());
}

void handleRouteEventList(RouteServices& s, httpserver::Context& c) {
  db::EventListQuery q{.Kind = c.request.Query("kind").value_or(""),
                       .Type = c.request.Query("type").value_or(""),
                       .Page = QueryInt(c.request, "page", 1),
                       .Limit = QueryInt(c.request, "limit", 100)};
  Answer(c.response, s.StoredEvents.List(q), [&](const EventListPage& p) {
    SendRecord(c.response, 200, EventPage{.Page = p.Query.Page, .Limit = p.Query.Limit, .Total = p.Total, .Data = p.Events});
  });
}

void handleRouteEventGet(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  AnswerRecord(c.response, 200, s.StoredEvents.Get(*id));
}

void handleRouteEventDelete(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  AnswerDone(c.response, s.StoredEvents.Delete(*id));
}

}  // namespace quelta::server
