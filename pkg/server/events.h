#pragma once
// Small pieces shared by the event bus and the two kinds of triggers: the size
// of the event worker pool, clean-up times of trigger events, run durations and
// the short ids of log lines.

#include <chrono>
#include <optional>
#include <string>

#include "pkg/utils/times.h"

namespace quelta::server {

// Threads that process events; the event loop waits for a free one.
inline constexpr int kEventWorkers = 16;

// The clean-up time of a trigger's events: `now` plus `retention` when it is
// present, not empty and a valid duration; nullopt otherwise.
std::optional<utils::TimePoint> TriggerEventCleanupAt(const std::optional<std::string>& retention,
                                                      utils::TimePoint now);

// A run's duration in milliseconds, cut to whole microseconds (1.2345678 ms gives 1.234).
double RunDurationMs(std::chrono::nanoseconds elapsed);

// The first eight characters of an id, for log lines.
std::string ShortId(const std::string& id);

}  // namespace quelta::server
