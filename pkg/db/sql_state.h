#pragma once
// The class of a database error by its SQLSTATE, shared by the pool and sessions.

#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::db {

// kConflict for a unique violation, kRefused for another integrity constraint,
// kInvalid for a data exception (a text that is no UUID), kUnavailable for a
// connection exception and a server shutting down or not yet accepting
// connections, kInternal otherwise.
inline ErrorCode SqlStateCode(std::string_view state) {
  if (state == "23505") return ErrorCode::kConflict;
  if (state.starts_with("23")) return ErrorCode::kRefused;
  if (state.starts_with("22")) return ErrorCode::kInvalid;
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03")
    return ErrorCode::kUnavailable;
  return ErrorCode::kInternal;
}

}  // namespace quelta::db
