#include "pkg/db/schema_event.h"

#include <algorithm>
#include <limits>

#include "pkg/db/stamp.h"

namespace quelta::db {
namespace {

// The WHERE clause of the list's filters (empty for none), its values appended to `params`.
std::string EventFilter(const EventListQuery& q, Params& params) {
  std::string where;
  auto add = [&](std::string_view column, const std::string& value) {
    params.push_back(value);
    where += (where.empty() ? "WHERE " : " AND ") + std::string(column) + " = $" + std::to_string(params.size());
  };
  if (q.Kind == "sys" || q.Kind == "usr") add("kind", q.Kind);
  if (!q.Type.empty()) add("event_type", q.Type);
  return where;
}

// Every column of the event but its data.
std::vector<std::string> ListColumns() {
  std::vector<std::string> out;
  record_detail::ForEachColumn<SchemaEvent>([&](const auto& c) {
    if (c.name != "data") out.emplace_back(c.name);
  });
  return out;
}

}  // namespace

Result<void> BeforeUpdate(Handle&, SchemaEvent& event) {
  event.UpdatedAt = Now();
  return {};
}

Result<std::int64_t> MarkEventHandled(Handle& h, std::string_view id) {
  return h.Exec("UPDATE event SET handled = true, updated_at = now() WHERE id = $1", {std::string(id)});
}

Result<std::vector<EventTypeCount>> CountEventTypes(Handle& h) {
  auto rows = h.Query(
      "SELECT kind, event_type, count(*)::int AS total FROM event GROUP BY kind, event_type "
      "ORDER BY kind ASC, event_type ASC");
  if (!rows) return std::unexpected(rows.error());
  return ReadRecords<EventTypeCount>(*rows);
}

EventListQuery ClampEventListQuery(EventListQuery q) {
  q.Limit = std::clamp<std::int64_t>(q.Limit, 1, kEventPageMaxLimit);
  q.Page = std::max<std::int64_t>(q.Page, 1);
  return q;
}

Result<std::int64_t> CountEvents(Handle& h, const EventListQuery& q) {
  Params params;
  const std::string where = EventFilter(q, params);
  return QueryInt(h, "SELECT count(*) FROM event " + where, params);
}

Result<std::vector<SchemaEvent>> ListEvents(Handle& h, const EventListQuery& asked) {
  const EventListQuery q = ClampEventListQuery(asked);
  Params params;
  std::string tail = EventFilter(q, params);
  // A page far beyond any table skips everything rather than overflowing.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t offset = q.Page - 1 > max / q.Limit ? max : (q.Page - 1) * q.Limit;
  params.push_back(std::to_string(q.Limit));
  params.push_back(std::to_string(offset));
  tail += " ORDER BY \"timestamp\" DESC, id ASC LIMIT $" + std::to_string(params.size() - 1) + " OFFSET $" +
          std::to_string(params.size());
  return Find<SchemaEvent>(h, tail, params, ListColumns());
}

Result<std::int64_t> DeleteEventsBefore(Handle& h, utils::TimePoint before) {
  return h.Exec("DELETE FROM event WHERE cleanup_at IS NULL AND \"timestamp\" < $1", {FormatColumnTime(before)});
}

Result<std::int64_t> DeleteEventsPastCleanup(Handle& h) {
  return h.Exec("DELETE FROM event WHERE cleanup_at IS NOT NULL AND cleanup_at <= now()");
}

}  // namespace quelta::db
