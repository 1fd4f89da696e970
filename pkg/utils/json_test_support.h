#pragma once
// What the JSON tests of pkg/utils share.

#include <string_view>

#include "pkg/utils/json.h"

namespace quelta::utils::testing {

// The value of a JSON text the test knows to be well-formed.
inline Json J(std::string_view text) { return ReadJson(text).value(); }

}  // namespace quelta::utils::testing
