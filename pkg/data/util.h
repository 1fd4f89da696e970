#pragma once
// Naming the JSON type of a value.

#include "pkg/data/data.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::data {

// "null", "boolean", "number" (a double), "object", "array" or "string". Any
// other kind of value (an integer, a byte list) fails with "failed to derive
// JSON value type"; its type is then "any".
Result<TValueType> GetJsonType(const Json& value);

}  // namespace quelta::data
