#pragma once
// What the scheduler tests share: their start time and a poll for conditions
// that other threads bring about.

#include <chrono>
#include <thread>

#include "pkg/utils/times.h"

namespace quelta::scheduler::testing {

// The test clock's start: seven minutes past midnight, 2024-01-01, UTC.
inline const utils::TimePoint kStart = utils::ParseTime("2024-01-01T00:07:00Z").value();

// Polls `done` until it holds; false after ten seconds of real time (a hang).
template <class Pred>
bool Eventually(Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace quelta::scheduler::testing
