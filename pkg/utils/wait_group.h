#pragma once
// A counter of work in progress that others can wait to reach zero.

#include <chrono>
#include <cstdint>

#include "pkg/utils/mutex.h"

namespace quelta::utils {

// Counts running pieces of work (threads, tasks). May be shared between
// threads; every method may be called from any thread.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` to the count (before the work starts).
  void Add(int64_t n = 1) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    count_ += n;
  }

  // Takes one off the count when a piece of work has ended; waiters are
  // released when it reaches zero.
  // Waiters are notified under the lock, so a waiter that then destroys the
  // group never races with this call.
  void Done() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (--count_ <= 0) cv_.NotifyAll();
  }

  int64_t Count() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return count_;
  }

  // Waits until the count is zero.
  void Wait() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    cv_.Wait(lock, [&]() REQUIRES(mutex_) { return count_ <= 0; });
  }

  // Waits at most `timeout`; returns whether the count reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mutex_) { return count_ <= 0; });
  }

 private:
  mutable Mutex mutex_;
  mutable CondVar cv_;
  int64_t count_ GUARDED_BY(mutex_) = 0;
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
