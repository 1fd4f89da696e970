#pragma once
// Bounded queues between threads: fired scheduler jobs, events, sync requests.
// A queue of capacity 0 is a hand-off: a value passes only to a receiver that is
// waiting at that moment.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "pkg/utils/mutex.h"

namespace quelta::utils {

// A bounded first-in first-out queue of values of type T, closed once and for
// all by Close. May be shared between threads (usually through a shared_ptr);
// every method may be called from any thread.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }

  // Values waiting to be received.
  size_t Size() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return values_.size();
  }

  bool Closed() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return closed_;
  }

  // Queues `value` without waiting. Returns false, dropping the value, when the
  // queue is full (capacity 0: no receiver is waiting) or closed.
  bool TrySend(T value) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (closed_ || !HasRoom()) return false;
      values_.push_back(std::move(value));
    }
    value_ready_.NotifyOne();
    return true;
  }

  // Queues `value`, waiting for room (capacity 0: for a waiting receiver).
  // Returns false, dropping the value, when the queue is or gets closed.
  bool Send(T value) { return Send(std::move(value), std::stop_token{}); }

  // As Send, but also gives up (false, dropping the value) as soon as `stop` is
  // requested.
  bool Send(T value, std::stop_token stop) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      room_ready_.Wait(lock, stop, [&]() REQUIRES(mutex_) { return closed_ || HasRoom(); });
      if (closed_ || !HasRoom()) return false;
      values_.push_back(std::move(value));
    }
    value_ready_.NotifyOne();
    return true;
  }

  // As Send, but waits at most `timeout` of real time for room. Returns false,
  // dropping the value, when there was none by then or the queue is or gets closed.
  bool SendFor(T value, std::chrono::nanoseconds timeout) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (!room_ready_.WaitFor(lock, timeout, [&]() REQUIRES(mutex_) { return closed_ || HasRoom(); }) || closed_) {
        return false;
      }
      values_.push_back(std::move(value));
    }
    value_ready_.NotifyOne();
    return true;
  }

  // Takes the oldest value, waiting for one. Returns nothing once the queue is
  // closed and empty (values sent before Close are still received).
  std::optional<T> Receive() { return Take(std::stop_token{}, std::nullopt); }

  // As Receive, but also returns nothing as soon as `stop` is requested.
  std::optional<T> Receive(std::stop_token stop) { return Take(std::move(stop), std::nullopt); }

  // As Receive, but waits at most `timeout` of real time.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    return Take(std::stop_token{}, std::chrono::steady_clock::now() + timeout);
  }

  // Takes the oldest value without waiting, or returns nothing.
  std::optional<T> TryReceive() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::optional<T> value = Pop();
    lock.Unlock();
    if (value) room_ready_.NotifyOne();
    return value;
  }

  // Closes the queue: senders fail from now on, waiting senders give up, and
  // receivers get the values still queued, then nothing. Closing twice does
  // nothing.
  void Close() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    value_ready_.NotifyAll();
    room_ready_.NotifyAll();
  }

 private:
  // With capacity 0 every queued value belongs to a waiting receiver, so a value
  // fits only while receivers outnumber the values already handed to them.
  bool HasRoom() const REQUIRES(mutex_) {
    return capacity_ == 0 ? waiting_receivers_ > values_.size() : values_.size() < capacity_;
  }

  // Takes the oldest value, if any. The caller tells a waiting sender that there
  // is room once it has let go of the lock.
  std::optional<T> Pop() REQUIRES(mutex_) {
    if (values_.empty()) return std::nullopt;
    std::optional<T> value(std::move(values_.front()));
    values_.pop_front();
    return value;
  }

  std::optional<T> Take(std::stop_token stop,
                        std::optional<std::chrono::steady_clock::time_point> deadline) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (values_.empty() && !closed_) {
      ++waiting_receivers_;
      room_ready_.NotifyOne();  // a hand-off sender may go ahead now
      auto ready = [&]() REQUIRES(mutex_) { return !values_.empty() || closed_; };
      if (deadline) {
        value_ready_.WaitUntil(lock, stop, *deadline, ready);
      } else {
        value_ready_.Wait(lock, stop, ready);
      }
      --waiting_receivers_;
    }
    // A value handed to us is taken even when we stopped waiting meanwhile, so
    // that a hand-off value never stays behind.
    std::optional<T> value = Pop();
    lock.Unlock();
    if (value) room_ready_.NotifyOne();
    return value;
  }

  const size_t capacity_;
  mutable Mutex mutex_;
  StoppableCondVar value_ready_;
  StoppableCondVar room_ready_;
  std::deque<T> values_ GUARDED_BY(mutex_);
  size_t waiting_receivers_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace quelta::utils
