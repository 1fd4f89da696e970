/*
 * Reads and deletes stored events for the editor, each method passing its database result on or
 * refusing with words of its own. The list takes two queries, a count and then a page of rows, and
 * gives back the paging it really used. The two queries are separate, so events stored between
 * them can make the total and the rows differ slightly.
 */
#include "pkg/server/services/stored_events.h"

#include "pkg/db/record.h"

namespace quelta::server {

namespace {

// The words of the stored-event endpoints' answers.
namespace event_words {
constexpr std::string_view kTypesFailed = "Error ";
constexpr std::string_view kCountFailed = "Failed to fetch event count: ";
constexpr std::string_view kListFailed = "Failed to fetch events: ";
constexpr std::string_view kFetchFailed = "Failed to fetch event: ";
constexpr std::string_view kDeleteFailed = "Failed to delete event: ";
}  // namespace event_words

}  // namespace

StoredEventService::StoredEventService(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

Outcome<std::vector<db::EventTypeCount>> StoredEventService::Types() {
  auto counts = db::CountEventTypes(*db_);
  if (!counts) return RefuseWithFailure(404, event_words::kTypesFailed, "[events] types", counts.error());
  return std::move(*counts);
}

Outcome<EventListPage> StoredEventService::List(const db::EventListQuery& query) {
  // Counted from the query as posted; if this fails, no rows are read.
  auto total = db::CountEvents(*db_, query);
  if (!total) return RefuseWithFailure(422, event_words::kCountFailed, "[events] count", total.error());
  // The clamped copy both selects the rows and goes back with the page, so the caller sees the
  // paging that was applied instead of the one it asked for.
  const db::EventListQuery q = db::ClampEventListQuery(query);
  auto rows = db::ListEvents(*db_, q);
  if (!rows) return RefuseWithFailure(422, event_words::kListFailed, "[events] list", rows.error());
  return EventListPage{.Query = q, .Total = *total, .Events = std::move(*rows)};
}

Outcome<db::SchemaEvent> StoredEventService::Get(const db::Uuid& id) {
  auto event = db::FindById<db::SchemaEvent>(*db_, id.ToString());
  // A missing event and a failed read take this same branch, with the same words.
  if (!event) return RefuseWithFailure(422, event_words::kFetchFailed, "[events] get", event.error());
  return std::move(*event);
}

Outcome<void> StoredEventService::Delete(const db::Uuid& id) {
  auto n = db::DeleteById<db::SchemaEvent>(*db_, id.ToString());
  if (!n) return RefuseWithFailure(422, event_words::kDeleteFailed, "[events] delete", n.error());
  // A count of 0 means no event had this id, which is no database failure, so nothing is logged.
  if (*n != 1) return Refuse(404, "", RefusalForm::kStatusOnly);
  return {};
}

}  // namespace quelta::server
