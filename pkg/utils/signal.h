#pragma once
// A latched signal: once raised it stays raised, so a raise is never lost on a
// waiter that was not waiting yet (unlike an offer on a hand-off queue).

#include <chrono>

#include "pkg/utils/mutex.h"

namespace quelta::utils {

// A one-way flag with waiters. May be shared between threads; every method may
// be called from any thread.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal and releases every present and future waiter. Raising
  // twice does nothing.
  // Waiters are notified under the lock, so a waiter that then destroys the
  // signal never races with this call.
  void Raise() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    raised_ = true;
    cv_.NotifyAll();
  }

  bool Raised() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return raised_;
  }

  // Waits until the signal is raised.
  void Wait() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    cv_.Wait(lock, [&]() REQUIRES(mutex_) { return raised_; });
  }

  // Waits at most `timeout` of real time; returns whether the signal was raised.
  bool WaitFor(std::chrono::nanoseconds timeout) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mutex_) { return raised_; });
  }

 private:
  mutable Mutex mutex_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mutex_) = false;
};

}  // namespace quelta::utils
