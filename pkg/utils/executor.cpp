// Executors: threads made on demand up to a bound, idle ones kept for a while,
// ended ones joined by the next Submit or the destructor.

#include "pkg/utils/executor.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "pkg/utils/log.h"

namespace quelta::utils {

namespace {

// The executor whose thread this is; nothing on threads made elsewhere.
thread_local const Executor* currentExecutor = nullptr;

}  // namespace

Executor::Executor(std::string name, size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idle)
    : name_(std::move(name)), maxThreads_(maxThreads < 1 ? 1 : maxThreads), maxQueued_(maxQueued), idle_(idle) {}

Executor::~Executor() {
  Threads ending;
  {
    MutexLock lock(mutex_);
    closing_ = true;
    workReady_.NotifyAll();
    allDone_.Wait(lock, [&]() REQUIRES(mutex_) { return busy_ == 0 && live_.empty(); });
    ending.swap(ended_);
  }
  for (std::thread& t : ending) t.join();
}

bool Executor::Submit(std::function<void()> work) {
  JoinEnded();
  MutexLock lock(mutex_);
  if (closing_) return false;
  // Work in line beyond the idle threads waits for a thread to come free.
  if (idle_count_ > line_.size()) {
    line_.push_back(std::move(work));
    ++busy_;
    workReady_.NotifyOne();
    return true;
  }
  if (live_.size() < maxThreads_) {
    live_.emplace_back();
    auto self = std::prev(live_.end());
    try {
      *self = std::thread([this, self, first = std::move(work)]() mutable { Work(self, std::move(first)); });
    } catch (const std::system_error& e) {
      live_.erase(self);
      log::Error("[" + name_ + "] could not start a thread", {log::Err(e.what())});
      return false;
    }
    ++busy_;
    return true;
  }
  if (line_.size() - idle_count_ < maxQueued_) {
    line_.push_back(std::move(work));
    ++busy_;
    return true;
  }
  return false;
}

void Executor::Wait() const {
  MutexLock lock(mutex_);
  allDone_.Wait(lock, [&]() REQUIRES(mutex_) { return busy_ == 0; });
}

bool Executor::OnOwnThread() const { return currentExecutor == this; }

void Executor::Work(Threads::iterator self, std::function<void()> first) {
  currentExecutor = this;
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::function<void()> work = std::move(first);
  MutexLock lock(mutex_);
  while (true) {
    lock.Unlock();
    RunGuarded(work);
    work = nullptr;  // its captures go before the next piece is taken
    lock.Lock();
    if (--busy_ == 0) allDone_.NotifyAll();
    ++idle_count_;
    const bool got = workReady_.WaitFor(lock, idle_, [&]() REQUIRES(mutex_) { return closing_ || !line_.empty(); });
    --idle_count_;
    if (!got || line_.empty()) break;  // idle too long, or closing with nothing left
    work = std::move(line_.front());
    line_.pop_front();
  }
  ended_.splice(ended_.end(), live_, self);
  allDone_.NotifyAll();
}

void Executor::RunGuarded(const std::function<void()>& work) const {
  try {
    work();
  } catch (const std::exception& e) {
    log::Error("[" + name_ + "] work failed", {log::Err(e.what())});
  } catch (...) {
    log::Error("[" + name_ + "] work failed", {log::Err("unknown exception")});
  }
}

void Executor::JoinEnded() {
  Threads ending;
  {
    MutexLock lock(mutex_);
    ending.swap(ended_);
  }
  for (std::thread& t : ending) t.join();
}

}  // namespace quelta::utils
