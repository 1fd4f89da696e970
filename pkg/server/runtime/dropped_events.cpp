/*
 * Tallies drops under one mutex and folds them into one warning per interval. Count adds and may
 * report at once, Tick picks up what a burst left behind, and Flush does so regardless of the
 * interval. A report resets both totals, so a drop enters one warning only.
 */
#include "pkg/server/runtime/dropped_events.h"

#include "pkg/utils/log.h"

namespace quelta::server {

void DroppedEvents::Count(const std::string& what, const std::string& type) {
  utils::MutexLock lock(mutex_);
  (what == "events" ? events_ : runs_) += 1;
  lastType_ = type;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastReport_ >= kDroppedEventsReportInterval) reportLocked(now);
}

void DroppedEvents::Tick() {
  utils::MutexLock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if ((events_ > 0 || runs_ > 0) && now - lastReport_ >= kDroppedEventsReportInterval) reportLocked(now);
}

void DroppedEvents::Flush() {
  utils::MutexLock lock(mutex_);
  if (events_ > 0 || runs_ > 0) reportLocked(std::chrono::steady_clock::now());
}

void DroppedEvents::reportLocked(std::chrono::steady_clock::time_point now) {
  log::Warn("[events] dropped, queue full", {{"events", events_}, {"trigger_runs", runs_}, {"last_type", lastType_}});
  events_ = 0;
  runs_ = 0;
  // The interval runs from the last report: after one at 0 s, drops at 3 s and 9 s wait for the
  // next warning.
  lastReport_ = now;
}

}  // namespace quelta::server
