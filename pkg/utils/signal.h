#pragma once
// A latched signal: once raised it stays raised, so a raise is never lost on a
// waiter that was not waiting yet (unlike an offer on a hand-off queue).

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  void Raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    cv_.notify_all();
  }

  bool Raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }

  // Waits until the signal is raised.
  void Wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return raised_; });
  }

  // Waits at most `timeout` of real time; returns whether the signal was raised.
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace quelta::utils
