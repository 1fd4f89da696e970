#pragma once
// The current time as the update hooks stamp it, cut to the microseconds that
// PostgreSQL keeps, so a record and its stored row hold the same time.

#include <chrono>

#include "pkg/utils/times.h"

namespace quelta::db {

inline utils::TimePoint Now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace quelta::db
