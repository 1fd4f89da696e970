/*
 * Reads and changes rows of the event table, for three uses: a filtered, paged list with counts, a
 * lease-based queue of owed trigger runs, and retention deletes. In the queue, claiming stamps an
 * owner and a time on due rows, renewing moves that time forward, and finishing or releasing
 * clears both. That state lives only in the table, so servers coordinate through single SQL
 * statements rather than through memory. Claiming, renewing and releasing leave updated_at alone;
 * finishing and marking handled set it.
 */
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
    // The value is pushed first, so params.size() is already its 1-based placeholder number. With
    // both filters set the result is "WHERE kind = $1 AND event_type = $2". Column names go into
    // the SQL text itself, so they must stay literals from this code.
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

Result<std::vector<SchemaEvent>> ClaimDueEvents(Handle& h, std::string_view owner, std::string_view type,
                                                std::int64_t limit, std::chrono::seconds lease) {
  // The inner select locks the chosen rows and the outer update stamps them in the same statement,
  // so two servers claiming at once get different events. With a lease of 60, a claim stamped 61
  // seconds ago qualifies and one stamped 59 seconds ago does not.
  auto rows = h.Query(
      "UPDATE event SET claimed_by = $1, claimed_at = now() WHERE id IN ("
      "SELECT id FROM event WHERE runs_due AND event_type = $2 "
      "AND (claimed_at IS NULL OR claimed_at < now() - make_interval(secs => $3::double precision)) "
      "ORDER BY \"timestamp\", id LIMIT $4 FOR UPDATE SKIP LOCKED) RETURNING " + ColumnList<SchemaEvent>(),
      {std::string(owner), std::string(type), std::to_string(lease.count()), std::to_string(limit)});
  if (!rows) return std::unexpected(rows.error());
  auto events = ReadRecords<SchemaEvent>(*rows);
  if (!events) return events;
  // RETURNING promises no row order, whatever the inner ORDER BY says, so the order is restored
  // here, with the id breaking ties.
  std::sort(events->begin(), events->end(), [](const SchemaEvent& a, const SchemaEvent& b) {
    return a.Timestamp != b.Timestamp ? a.Timestamp < b.Timestamp : a.Id.ToString() < b.Id.ToString();
  });
  return events;
}

Result<std::int64_t> ReleaseEventClaims(Handle& h, std::string_view owner, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return h.Exec("UPDATE event SET claimed_by = NULL, claimed_at = NULL WHERE runs_due AND claimed_by = $1",
                  {std::string(owner)});
  }
  // Builds a PostgreSQL array literal such as {id1,id2}; a size above 1 means an id already
  // follows the brace. If no id parses, the list stays {} and no row matches, unlike an empty
  // `ids`, which releases every due claim.
  std::string list = "{";
  for (const std::string& id : ids) {
    auto uuid = Uuid::Parse(id);  // only ids of stored events come here: they are uuids
    if (!uuid) continue;
    list += (list.size() > 1 ? "," : "") + uuid->ToString();
  }
  list += "}";
  return h.Exec("UPDATE event SET claimed_by = NULL, claimed_at = NULL WHERE claimed_by = $1 AND id = ANY($2::uuid[])",
                {std::string(owner), list});
}

Result<std::int64_t> RenewEventClaims(Handle& h, std::string_view owner) {
  // A claim taken over by another server carries that server's name, so the former holder's
  // renewal no longer touches it.
  return h.Exec("UPDATE event SET claimed_at = now() WHERE runs_due AND claimed_by = $1", {std::string(owner)});
}

Result<std::int64_t> FinishEventRuns(Handle& h, std::string_view id) {
  return h.Exec(
      "UPDATE event SET handled = true, runs_due = false, claimed_by = NULL, claimed_at = NULL, updated_at = now() "
      "WHERE id = $1",
      {std::string(id)});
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
  // Dividing avoids the overflowing product, and clamping has made the limit at least 1. Page 3
  // with limit 100 skips 200 rows.
  const std::int64_t offset = q.Page - 1 > max / q.Limit ? max : (q.Page - 1) * q.Limit;
  params.push_back(std::to_string(q.Limit));
  params.push_back(std::to_string(offset));
  tail += " ORDER BY \"timestamp\" DESC, id ASC LIMIT $" + std::to_string(params.size() - 1) + " OFFSET $" +
          std::to_string(params.size());
  return Find<SchemaEvent>(h, tail, params, ListColumns());
}

Result<std::int64_t> DeleteEventsBefore(Handle& h, utils::TimePoint before) {
  return h.Exec("DELETE FROM event WHERE cleanup_at IS NULL AND \"timestamp\" < $1 AND NOT runs_due", {FormatColumnTime(before)});
}

Result<std::int64_t> DeleteEventsPastCleanup(Handle& h) {
  return h.Exec("DELETE FROM event WHERE cleanup_at IS NOT NULL AND cleanup_at <= now() AND NOT runs_due");
}

}  // namespace quelta::db
