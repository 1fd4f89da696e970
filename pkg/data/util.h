#pragma once
// Naming the JSON type of a value.

#include <string_view>

#include "pkg/data/data.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::data {

// "null", "boolean", "number" (a double), "object", "array" or "string". Any
// other kind of value (an integer, a byte list) fails with "failed to derive
// JSON value type"; its type is then "any".
Result<TValueType> GetJsonType(const Json& value);

// What writing `value` as JSON text and reading it back gives (as
// utils::DeepCopy does): integers become doubles, nothing is shared with
// `value`. Ordinary values are copied member by member without text; a value
// holding anything the text changes otherwise (invalid UTF-8, byte lists, -0,
// deep nesting) or refuses (a non-finite number) takes the text road, whose
// error is returned. Used on the per-execution paths (store copies, envelopes).
Result<Json> CopyThroughJson(const Json& value);

// Changes `value` in place into what the text road gives back (integers become
// doubles) and returns true, or returns false when only the text road can tell
// (see CopyThroughJson); `value` is then still a valid input for that road.
bool NormalizeThroughJson(Json& value);

// Whether `value` already is what the text road gives back (no integers, and
// nothing NormalizeThroughJson refuses), so that sharing it equals copying it
// through JSON text. `depth` is the nesting level of `value` itself.
bool IsThroughJson(const Json& value, int depth = 0);

}  // namespace quelta::data
