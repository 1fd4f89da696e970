#pragma once
// What the two trigger tables (`trigger_event`, `trigger_schedule`) share: the
// columns and JSON members they both end with, in the order both declare them
// (the last run's error and duration, the stamps, the result-event settings).
// A trigger record R has the members LastRunError, LastRunDurationMs, CreatedAt,
// UpdatedAt, EventRetention, DisableOkEvents and DisableErrorEvents. Also the
// reads and the delete that the admin API makes of either table.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/record.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/json_record.h"

namespace quelta::db {

template <class R>
constexpr auto TriggerTailColumns() {
  return std::tuple{Col("last_run_error", &R::LastRunError, kDefaultNull),
                    Col("last_run_duration_ms", &R::LastRunDurationMs, kDefaultNull),
                    Col("created_at", &R::CreatedAt, kHasDefault),
                    Col("updated_at", &R::UpdatedAt, kHasDefault),
                    Col("event_retention", &R::EventRetention, kDefaultNull),
                    Col("disable_ok_events", &R::DisableOkEvents, kHasDefault),
                    Col("disable_error_events", &R::DisableErrorEvents, kHasDefault)};
}

template <class R>
constexpr auto TriggerTailJsonFields() {
  return std::tuple{utils::Field("last_run_error", &R::LastRunError),
                    utils::Field("last_run_duration_ms", &R::LastRunDurationMs),
                    utils::Field("created_at", &R::CreatedAt),
                    utils::Field("updated_at", &R::UpdatedAt),
                    utils::Field("event_retention", &R::EventRetention),
                    utils::Field("disable_ok_events", &R::DisableOkEvents),
                    utils::Field("disable_error_events", &R::DisableErrorEvents)};
}

// The rows of R's table selected by `tail` (constant SQL: "WHERE ... ORDER BY
// ..."), each with the list summary of its flow (one query for all the flows).
template <class R>
Result<std::vector<R>> FindTriggersWithSummaries(Handle& h, std::string_view tail) {
  auto rows = Find<R>(h, tail);
  if (!rows) return rows;
  if (auto ok = AttachFlows(h, *rows, FlowListSummaryColumns()); !ok) return std::unexpected(ok.error());
  return rows;
}

// The trigger whose id is `id` (its flow member not loaded). No row fails with
// "record not found"; so does an id that is no UUID, which is never sent to the
// database.
template <class R>
Result<R> FindTrigger(Handle& h, std::string_view id) {
  return FindById<R>(h, id);
}

// As FindTrigger, with the detail summary of the trigger's flow.
template <class R>
Result<R> FindTriggerWithSummary(Handle& h, std::string_view id) {
  auto row = FindTrigger<R>(h, id);
  if (!row) return row;
  auto flows = LoadFlows(h, {row->FlowID}, FlowDetailSummaryColumns());
  if (!flows) return std::unexpected(flows.error());
  if (auto it = flows->find(row->FlowID); it != flows->end()) row->Flow = std::move(it->second);
  return row;
}

// Deletes the trigger whose id is `id`; gives the rows removed (0 when none has
// that id, also for an id that is no UUID, which is never sent to the database).
template <class R>
Result<std::int64_t> DeleteTrigger(Handle& h, std::string_view id) {
  return DeleteById<R>(h, id);
}

}  // namespace quelta::db
