#pragma once
// The one injectable clock: real time in the server, hand-moved time in tests,
// so that schedules, cache expiry and token lifetimes can be tested without
// waiting for real time to pass.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/utils/times.h"

namespace quelta::utils {

// A source of the current time and of timed waits. Every implementation may be
// shared between threads.
class Clock {
 public:
  virtual ~Clock() = default;

  // Returns the current time.
  virtual TimePoint Now() const = 0;

  // Waits on `cv` until it is notified or this clock reaches `deadline`.
  // `lock` must hold the mutex the notifier uses; it is released while waiting
  // and held again on return. May return early (spurious wake-up): callers
  // re-check their condition and the time. TimePoint::max() waits for a
  // notification only.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) const = 0;
};

// The process's real clock (the system's wall clock, so schedules follow changes
// of the system time). Never destroyed.
const Clock& SystemClock();

// A clock that stands still until a test moves it. Moving it wakes every waiter
// whose deadline has been reached at once. May be shared between threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override;

  // Moves the clock forward by `d` (a negative `d` moves it back).
  void Advance(std::chrono::nanoseconds d);
  // Sets the clock to `t`.
  void Set(TimePoint t);

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    TimePoint deadline;
    int notifying = 0;  // Set calls still using mutex/cv; the waiter stays until 0
  };

  // Sets the time with `guard` holding mutex_, then wakes the waiters now due.
  void Set(TimePoint t, std::unique_lock<std::mutex>& guard);

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;  // a Set call let go of its waiters
  TimePoint now_;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quelta::utils
