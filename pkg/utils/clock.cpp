#include "pkg/utils/clock.h"

#include <algorithm>

namespace quelta::utils {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override {
    if (deadline == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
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
  std::lock_guard guard(mutex_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline) const {
  auto waiter = std::make_shared<Waiter>(Waiter{lock.mutex(), &cv, deadline});
  {
    std::lock_guard guard(mutex_);
    if (deadline <= now_) return;
    waiters_.push_back(waiter);
  }
  // Set takes the caller's mutex before notifying, so a Set between the
  // registration above and this wait cannot be missed.
  cv.wait(lock);
  // Leave the list only when no Set still uses our mutex and condition variable;
  // our mutex is released meanwhile so that such a Set can finish.
  lock.unlock();
  {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [&] { return waiter->notifying == 0; });
    std::erase(waiters_, waiter);
  }
  lock.lock();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock guard(mutex_);
  Set(now_ + d, guard);
}

void ManualClock::Set(TimePoint t) {
  std::unique_lock guard(mutex_);
  Set(t, guard);
}

void ManualClock::Set(TimePoint t, std::unique_lock<std::mutex>& guard) {
  now_ = t;
  std::vector<std::shared_ptr<Waiter>> due;
  for (auto& w : waiters_) {
    if (w->deadline <= now_) {
      ++w->notifying;
      due.push_back(w);
    }
  }
  guard.unlock();
  for (auto& w : due) {
    { std::lock_guard waiter_lock(*w->mutex); }
    w->cv->notify_all();
  }
  guard.lock();
  for (auto& w : due) --w->notifying;
  guard.unlock();
  released_.notify_all();
}

}  // namespace quelta::utils
