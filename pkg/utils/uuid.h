#pragma once
// Record identifiers: random (version 4) and time-ordered (version 7) UUIDs
// written as 36 lower-case characters in the 8-4-4-4-12 form.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/times.h"

namespace quelta::utils {

// A new random version-4 UUID text from the system's secure random source.
std::string NewUuid();

// A new version-7 UUID text: the milliseconds of `at` since the Unix epoch in its
// first 48 bits, then random bits. Ids made in time order sort in that order
// (to the millisecond), so an index on them grows at its end.
std::string NewTimeOrderedUuid(TimePoint at);

// Reads a UUID in any usual spelling (the 36-character form in any letter case,
// 32 hex digits, "urn:uuid:" prefixed, or in braces) and returns its canonical
// lower-case 36-character text. Fails with "invalid UUID length: N" or
// "invalid UUID format".
Result<std::string> ParseUuid(std::string_view text);

// Whether `text` reads as a UUID (see ParseUuid).
bool IsUuid(std::string_view text);

}  // namespace quelta::utils
