#pragma once
// Table `event`: the persisted events of the event bus.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// One stored event. The flow and trigger ids are texts here (the columns are text,
// not uuid). A plain value.
struct SchemaEvent {
  Uuid Id;
  utils::TimePoint Timestamp;
  std::string Kind;  // "sys" or "usr"
  std::string EventType;
  bool Persistent = false;
  std::string Source;
  std::string SourceId;
  bool Handled = false;
  RawJson Data;  // empty: no data (SQL null)
  std::string SourceFlowId;
  std::string OriginFlowId;
  std::string OriginTriggerId;
  utils::TimePoint UpdatedAt;
  std::optional<utils::TimePoint> CleanupAt;
  // Trigger runs of this event are still owed: set when the event is stored while
  // triggers listen for its type, cleared with `handled` once they have run.
  bool RunsDue = false;
  // Which server process holds the owed runs and since when (its lease, renewed
  // while it lives); empty and nullopt while no server holds them.
  std::string ClaimedBy;
  std::optional<utils::TimePoint> ClaimedAt;

  static constexpr std::string_view TableName() { return "event"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaEvent::Id, kHasDefault),
                      Col("timestamp", &SchemaEvent::Timestamp, kHasDefault),
                      Col("kind", &SchemaEvent::Kind),
                      Col("event_type", &SchemaEvent::EventType),
                      Col("persistent", &SchemaEvent::Persistent, kHasDefault),
                      Col("source", &SchemaEvent::Source, kDefaultNull),
                      Col("source_id", &SchemaEvent::SourceId, kDefaultNull),
                      Col("handled", &SchemaEvent::Handled, kHasDefault),
                      Col("data", &SchemaEvent::Data, kDefaultNull),
                      Col("source_flow_id", &SchemaEvent::SourceFlowId, kDefaultNull),
                      Col("origin_flow_id", &SchemaEvent::OriginFlowId, kDefaultNull),
                      Col("origin_trigger_id", &SchemaEvent::OriginTriggerId, kDefaultNull),
                      Col("updated_at", &SchemaEvent::UpdatedAt, kHasDefault),
                      Col("cleanup_at", &SchemaEvent::CleanupAt, kDefaultNull),
                      Col("runs_due", &SchemaEvent::RunsDue, kHasDefault),
                      Col("claimed_by", &SchemaEvent::ClaimedBy, kDefaultNull),
                      Col("claimed_at", &SchemaEvent::ClaimedAt, kDefaultNull)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaEvent::Id),
                      utils::Field("ts", &SchemaEvent::Timestamp),
                      utils::Field("kind", &SchemaEvent::Kind),
                      utils::Field("type", &SchemaEvent::EventType),
                      utils::Field("persistent", &SchemaEvent::Persistent),
                      utils::Field("src", &SchemaEvent::Source),
                      utils::Field("src_id", &SchemaEvent::SourceId),
                      utils::Field("handled", &SchemaEvent::Handled),
                      utils::Field("data", &SchemaEvent::Data),
                      utils::Field("source_flow_id", &SchemaEvent::SourceFlowId),
                      utils::Field("origin_flow_id", &SchemaEvent::OriginFlowId),
                      utils::Field("origin_trigger_id", &SchemaEvent::OriginTriggerId),
                      utils::Field("updated_at", &SchemaEvent::UpdatedAt),
                      utils::Field("cleanup_at", &SchemaEvent::CleanupAt)};
  }
};

// Create: nothing. Update: stamps UpdatedAt.
Result<void> BeforeUpdate(Handle& h, SchemaEvent& event);

// The number of stored events of one kind and type (a query's result row).
struct EventTypeCount {
  std::string Kind;
  std::string EventType;
  int Total = 0;

  static constexpr std::string_view TableName() { return "event"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("kind", &EventTypeCount::Kind), Col("event_type", &EventTypeCount::EventType),
                      Col("total", &EventTypeCount::Total)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("kind", &EventTypeCount::Kind), utils::Field("event_type", &EventTypeCount::EventType),
                      utils::Field("total", &EventTypeCount::Total)};
  }
};

// Every kind and type pair with its count, ordered by kind, then type.
Result<std::vector<EventTypeCount>> CountEventTypes(Handle& h);

// The largest page of the event list.
inline constexpr std::int64_t kEventPageMaxLimit = 200;

// One page of the event list: the filters and the page asked for.
struct EventListQuery {
  std::string Kind;  // "sys" or "usr" filters; any other text lists both kinds
  std::string Type;  // empty: every type
  std::int64_t Page = 1;
  std::int64_t Limit = 100;
};

// The query as it is run: a limit below 1 becomes 1, above 200 becomes 200; a page
// below 1 becomes 1.
EventListQuery ClampEventListQuery(EventListQuery q);
// The number of events that match the query's filters.
Result<std::int64_t> CountEvents(Handle& h, const EventListQuery& q);
// The page of matching events, newest first, without their data (the column is not
// read). The query is clamped first; a page beyond the end gives no rows.
Result<std::vector<SchemaEvent>> ListEvents(Handle& h, const EventListQuery& q);

// Sets handled = true and updated_at = now() on the event row with id `id` (plain
// statement). Gives the rows changed: 0 for an event that was never stored.
Result<std::int64_t> MarkEventHandled(Handle& h, std::string_view id);

// ---- Owed trigger runs: a queue shared by every server on the database ----
//
// An event whose runs are due is held by at most one server at a time: its claim
// (claimed_by, claimed_at) is a lease that the holder renews; a claim older than
// the lease belongs to a server that died, and any server may take it over.

// Claims, oldest first, up to `limit` events of type `type` whose runs are due
// and that no live claim holds (none, or one older than `lease`), for `owner`;
// rows other servers are claiming at that moment are skipped, not waited for.
// Gives the claimed events (with their data) in timestamp order; none is not an
// error.
Result<std::vector<SchemaEvent>> ClaimDueEvents(Handle& h, std::string_view owner, std::string_view type,
                                                std::int64_t limit, std::chrono::seconds lease);
// Gives up `owner`'s claims of the events `ids` (every one when `ids` is empty),
// so any server (this one too) may claim them again at once. Gives the rows changed.
Result<std::int64_t> ReleaseEventClaims(Handle& h, std::string_view owner, const std::vector<std::string>& ids);
// Renews the lease of every claim `owner` holds on events whose runs are due.
// Gives the rows changed.
Result<std::int64_t> RenewEventClaims(Handle& h, std::string_view owner);
// Ends the owed runs of event `id`: handled, no longer due, no claim. Gives the
// rows changed (0 for an event that is gone).
Result<std::int64_t> FinishEventRuns(Handle& h, std::string_view id);

// Retention clean-up, which leaves the events whose runs are still owed. Each gives
// the number of rows deleted.
// Events without a clean-up time whose timestamp is earlier than `before`.
Result<std::int64_t> DeleteEventsBefore(Handle& h, utils::TimePoint before);
// Events whose cleanup_at is not later than the database's current time.
Result<std::int64_t> DeleteEventsPastCleanup(Handle& h);

}  // namespace quelta::db
