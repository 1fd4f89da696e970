#include "pkg/utils/clock.h"

#include <algorithm>

namespace quelta::utils {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  void WaitUntil(MutexLock& lock, CondVar& cv, TimePoint deadline) const override {
    if (deadline == TimePoint::max()) {
      cv.Wait(lock);
    } else {
      (void)cv.WaitUntil(lock, deadline);
    }
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock* clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  MutexLock guard(mutex_);
  return now_;
}

// Not analysed: it lets go of the caller's lock and takes it back, as a
// condition variable's wait does.
void ManualClock::WaitUntil(MutexLock& lock, CondVar& cv, TimePoint deadline) const NO_THREAD_SAFETY_ANALYSIS {
  auto waiter = std::make_shared<Waiter>(Waiter{&lock.mutex(), &cv, deadline});
  {
    MutexLock guard(mutex_);
    if (deadline <= now_) return;
    waiters_.push_back(waiter);
  }
  // Wake takes the caller's mutex before notifying, so a move between the
  // registration above and this wait cannot be missed.
  cv.Wait(lock);
  // Leave the list only when no move still uses our mutex and condition
  // variable; our mutex is released meanwhile so that such a move can finish.
  lock.Unlock();
  {
    MutexLock guard(mutex_);
    released_.Wait(guard, [&]() REQUIRES(mutex_) { return waiter->notifying == 0; });
    std::erase(waiters_, waiter);
  }
  lock.Lock();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  Waiters due;
  {
    MutexLock guard(mutex_);
    due = MoveTo(now_ + d);
  }
  Wake(due);
}

void ManualClock::Set(TimePoint t) {
  Waiters due;
  {
    MutexLock guard(mutex_);
    due = MoveTo(t);
  }
  Wake(due);
}

ManualClock::Waiters ManualClock::MoveTo(TimePoint t) {
  now_ = t;
  Waiters due;
  for (auto& w : waiters_) {
    if (w->deadline <= now_) {
      ++w->notifying;
      due.push_back(w);
    }
  }
  return due;
}

void ManualClock::Wake(const Waiters& due) {
  for (auto& w : due) {
    { MutexLock waiter_lock(*w->mutex); }
    w->cv->NotifyAll();
  }
  {
    MutexLock guard(mutex_);
    for (auto& w : due) --w->notifying;
  }
  released_.NotifyAll();
}

}  // namespace quelta::utils
