#pragma once
// The one injectable clock: real time in the server, hand-moved time in tests,
// so that schedules, cache expiry and token lifetimes can be tested without
// waiting for real time to pass.

#include <chrono>
#include <memory>
#include <vector>

#include "pkg/utils/mutex.h"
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
  // `lock` holds the mutex the notifier uses; it is released while waiting and
  // held again on return (as CondVar's waits, this is not analysed). May return early (spurious wake-up): callers
  // re-check their condition and the time. TimePoint::max() waits for a
  // notification only.
  virtual void WaitUntil(MutexLock& lock, CondVar& cv, TimePoint deadline) const = 0;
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

  TimePoint Now() const override EXCLUDES(mutex_);
  void WaitUntil(MutexLock& lock, CondVar& cv, TimePoint deadline) const override EXCLUDES(mutex_);

  // Moves the clock forward by `d` (a negative `d` moves it back).
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mutex_);
  // Sets the clock to `t`.
  void Set(TimePoint t) EXCLUDES(mutex_);

 private:
  struct Waiter {
    Mutex* mutex;
    CondVar* cv;
    TimePoint deadline;
    int notifying = 0;  // under mutex_: moves still using mutex/cv; the waiter stays until 0
  };
  using Waiters = std::vector<std::shared_ptr<Waiter>>;

  // Sets the time and returns the waiters now due, each marked as being notified.
  Waiters MoveTo(TimePoint t) REQUIRES(mutex_);
  // Wakes the waiters MoveTo returned, then lets them leave the list.
  void Wake(const Waiters& due) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  mutable CondVar released_;  // a move let go of its waiters
  TimePoint now_ GUARDED_BY(mutex_);
  mutable Waiters waiters_ GUARDED_BY(mutex_);
};

}  // namespace quelta::utils
