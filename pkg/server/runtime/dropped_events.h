#pragma once
// The DroppedEvents report: events and trigger runs that found no room, counted
// and reported in one warning line per interval instead of one line each.

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/utils/mutex.h"

namespace quelta::server {

// How often at most the warning about dropped events is written.
inline constexpr std::chrono::seconds kDroppedEventsReportInterval{10};

// Counts what was dropped since the last warning; the first drop after a quiet
// interval is reported at once, later ones with the next warning. Every method may
// be called from any thread.
class DroppedEvents {
 public:
  // Counts one event that was not queued (`what` "events") or the runs of one
  // event that were not held ("trigger runs"), and writes the warning "[events]
  // dropped, queue full" with the totals when the interval has passed.
  void Count(const std::string& what, const std::string& type);
  // Writes the warning for what is counted and not yet reported, if anything,
  // once the interval has passed (called now and then, so the last drops of a
  // burst are reported too).
  void Tick();
  // As Tick, without waiting for the interval (at shutdown).
  void Flush();

 private:
  void reportLocked(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);

  utils::Mutex mutex_;
  std::int64_t events_ GUARDED_BY(mutex_) = 0;
  std::int64_t runs_ GUARDED_BY(mutex_) = 0;
  std::string lastType_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point lastReport_ GUARDED_BY(mutex_){};
};

}  // namespace quelta::server
