#pragma once
// Points in time as the system writes them: RFC 3339 texts in the process's
// local zone ("Z" when the offset is zero), with up to nine fractional digits
// and trailing zeros dropped: "2024-03-01T10:15:30.5+01:00".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::utils {

// A point in time with nanosecond resolution (years 1678 to 2261).
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero time: "no time set" (a run that never started, a null column). It is
// the default TimePoint and is written as "0001-01-01T00:00:00Z", the text that
// ParseTime reads back into it; the instant 1970-01-01T00:00:00Z itself is
// therefore not a time this system can hold.
inline constexpr TimePoint kZeroTime{};
inline constexpr bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// Whole seconds since the Unix epoch, truncated toward zero (token claims).
inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Appends `t` as RFC 3339 text in the local zone with at most `max_fraction`
// fractional digits (0 to 9; digits beyond are cut, not rounded), trailing zeros
// dropped; the zero time as "0001-01-01T00:00:00Z". Never fails.
void AppendTime(std::string& out, TimePoint t, int max_fraction = 9);

// Returns `t` as text as AppendTime writes it.
std::string FormatTime(TimePoint t, int max_fraction = 9);

// Returns `t` as RFC 3339 text in UTC ("Z"), trailing fractional zeros dropped.
std::string FormatTimeUtc(TimePoint t, int max_fraction = 9);

// Reads an RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one to
// nine digits, then "Z" or an offset "+HH:MM"/"-HH:MM" ("t" and "z" accepted too).
// "0001-01-01T00:00:00Z" (the same instant in any offset) reads as the zero time.
// Fails with "parsing time \"<text>\": <reason>" for anything else, for fields out
// of range (month 13, February 30, hour 24) and for times outside TimePoint's range.
Result<TimePoint> ParseTime(std::string_view text);

}  // namespace quelta::utils
