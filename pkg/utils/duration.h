#pragma once
// Durations as settings, node configuration and schedules write them: decimal
// numbers with unit suffixes, combined and signed: "500ms", "1h30m", "1.5h",
// "-5m", "+5s", "0". Units: ns, us (also µs and μs), ms, s, m, h.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::utils {

// Parses a duration text. "0" (with or without sign) is the only number allowed
// without a unit. Fails with "time: invalid duration \"<text>\"" (empty text,
// bad number, overflow beyond about 292 years), "time: missing unit in duration
// \"<text>\"" or "time: unknown unit \"<unit>\" in duration \"<text>\"".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration in the same unit form, largest units first: "1h30m0s",
// "1.5s", "2m0.5s", "-5m0s", "0s"; under a second as "1.5ms", "250µs", "12ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quelta::utils
