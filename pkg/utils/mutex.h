#pragma once
// Locks that clang's thread-safety analysis understands. libstdc++'s std::mutex
// and std::shared_mutex carry no capability attributes, so fields guarded by them
// could not be checked: these wrap them, with scoped holders (MutexLock,
// ReaderLock, WriterLock) and a condition variable that waits on a MutexLock.
//
//   utils::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   utils::MutexLock lock(mu_);
//   ready_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// StoppableCondVar is the condition variable whose waits also end when a stop
// token is requested (it costs an inner lock per wait: use CondVar elsewhere).
// OptionalReaderLock and OptionalWriterLock hold a SharedMutex that may be
// absent (a callee handed the lock of a caller that may have none).
//
// A wait's predicate is a function of its own to the analysis: mark it
// REQUIRES(the mutex), as above.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "pkg/utils/thread_annotations.h"

namespace quelta::utils {

// An exclusive lock. May be shared between threads, as any mutex.
class QUELTA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// A reader-writer lock. May be shared between threads, as any mutex.
class QUELTA_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex from construction to destruction, or until Unlock. Belongs to
// the thread that made it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), lock_(mu.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the end of the scope, and takes the lock again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // The mutex this holds (a clock that wakes the holder's waits takes it).
  Mutex& mutex() const { return mu_; }

 private:
  friend class CondVar;
  friend class StoppableCondVar;
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively from construction to destruction, or until
// Unlock. Belongs to the thread that made it.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Lets go before the end of the scope.
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex for reading from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading from construction to destruction, when given
// one; holds nothing for null. The analysis cannot follow a lock that may be
// absent, so the fields such a lock guards are checked where their owner locks.
class OptionalReaderLock {
 public:
  explicit OptionalReaderLock(SharedMutex* mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    if (mu_) mu_->lock_shared();
  }
  ~OptionalReaderLock() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_) mu_->unlock_shared();
  }
  OptionalReaderLock(const OptionalReaderLock&) = delete;
  OptionalReaderLock& operator=(const OptionalReaderLock&) = delete;

 private:
  SharedMutex* mu_;
};

// As OptionalReaderLock, holding the lock exclusively.
class OptionalWriterLock {
 public:
  explicit OptionalWriterLock(SharedMutex* mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    if (mu_) mu_->lock();
  }
  ~OptionalWriterLock() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_) mu_->unlock();
  }
  OptionalWriterLock(const OptionalWriterLock&) = delete;
  OptionalWriterLock& operator=(const OptionalWriterLock&) = delete;

 private:
  SharedMutex* mu_;
};

// A condition variable over a MutexLock. May be shared between threads. The
// waits are not analysed (they let go of the lock and take it back); their
// predicates are, when marked REQUIRES.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS { cv_.wait(lock.lock_); }
  template <class Predicate>
  void Wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, ready);
  }
  // True when `ready` held before `timeout` ran out.
  template <class Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::nanoseconds timeout, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, ready);
  }
  // False when `deadline` passed.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  // True when `ready` held before `deadline`.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline,
                 Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, ready);
  }
  // False when `timeout` ran out.
  bool WaitFor(MutexLock& lock, std::chrono::nanoseconds timeout) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

// A condition variable over a MutexLock whose waits also end as soon as a stop
// is requested on the token they are given. May be shared between threads. Not
// analysed, as CondVar's waits.
class StoppableCondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // True when `ready` held (false: stopped first).
  template <class Predicate>
  bool Wait(MutexLock& lock, std::stop_token stop, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(lock.lock_, std::move(stop), ready);
  }
  // True when `ready` held before `deadline` (false: stopped or timed out first).
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline,
                 Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, std::move(stop), deadline, ready);
  }
  // True when `ready` held before `timeout` ran out.
  template <class Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::nanoseconds timeout, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, ready);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace quelta::utils
