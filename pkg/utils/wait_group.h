#pragma once
// A counter of work in progress that others can wait to reach zero.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quelta::utils {

// Counts running pieces of work (threads, tasks). May be shared between
// threads; every method may be called from any thread.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` to the count (before the work starts).
  void Add(int64_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
  }

  // Takes one off the count when a piece of work has ended; waiters are
  // released when it reaches zero.
  // Waiters are notified under the lock, so a waiter that then destroys the
  // group never races with this call.
  void Done() {
    std::lock_guard lock(mutex_);
    if (--count_ <= 0) cv_.notify_all();
  }

  int64_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Waits until the count is zero.
  void Wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

  // Waits at most `timeout`; returns whether the count reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

// Takes one off a wait group when it goes out of scope, on every way out of a
// piece of work.
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& wg) : wg_(wg) {}
  ~WaitGroupDone() { wg_.Done(); }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace quelta::utils
