#pragma once
// Flattening nested JSON into one level: each leaf (text, number, boolean,
// null) becomes one member whose key joins the keys on its way down.

#include <string_view>

#include "pkg/utils/json.h"

namespace quelta::utils {

// The flattened form of `value`: for an object, each leaf's key is `prefix`,
// the top-level key, then for each deeper level `separator` and the member's
// key or the element's zero-based index ({"a":{"b":[7]}} with "." gives
// {"a.b.0":7}). Empty objects and arrays leave no member; when two leaves join
// to the same key (a top-level "a.b" next to {"a":{"b":..}}) one of them is
// kept. A leaf at the top (a
// value that is not an object or array) gives an empty object. Walks with a
// stack of its own, so nesting depth costs no call stack.
Json FlattenJson(const Json& value, std::string_view separator, std::string_view prefix);

}  // namespace quelta::utils
