#pragma once
// What the two trigger tables (`trigger_event`, `trigger_schedule`) share: the
// columns and JSON members they both end with, in the order both declare them
// (the last run's error and duration, the stamps, the result-event settings).
// A trigger record R has the members LastRunError, LastRunDurationMs, CreatedAt,
// UpdatedAt, EventRetention, DisableOkEvents and DisableErrorEvents.

#include <tuple>

#include "pkg/db/record.h"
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

}  // namespace quelta::db
