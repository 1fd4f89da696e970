#pragma once
// The emission of a node's output object, for node types that report a value
// with no JSON form instead of stopping the program on it.

#include <string>

#include "pkg/nodespec/run_context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodespec {

// Emits `object` on `port` as a new envelope of origin "node". An object with
// no JSON form (a non-finite number) is replaced by {"ok": false, "error":
// "failed to serialize output data to JSON"} on "error". Returns no error.
Result<void> SendOutput(const TNodeRunContext& ctx, const std::string& port, Json object);

}  // namespace quelta::nodespec
