#pragma once
// Executors: the one place the server makes threads. Every part that needs work
// done on a thread of its own (tasks, services, parallel nodes, event workers,
// the job scheduler, the HTTP server's loops) submits it to a named executor
// with a bound on its threads and on the work waiting for one.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "pkg/utils/mutex.h"

namespace quelta::utils {

// A named, bounded set of threads that runs submitted work. It makes a thread
// when work arrives and none is idle, up to `maxThreads`; past that, work waits
// in line, up to `maxQueued` pieces; past that, Submit refuses. A thread idle for
// `idle` ends. No exception leaves a thread: one thrown by the work is logged
// with the executor's name. May be shared between threads; every method may be
// called from any thread, except the destructor from the executor's own threads.
class Executor {
 public:
  // `name` names the threads (cut to the 15 bytes the system keeps) and the log
  // lines. `maxThreads` is at least 1; `maxQueued` 0 means no line: work runs at
  // once on a thread or is refused.
  Executor(std::string name, size_t maxThreads, size_t maxQueued = 0,
           std::chrono::milliseconds idle = std::chrono::seconds(5));
  // Refuses new work, lets the accepted work end and joins every thread.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `work` on a thread of the executor. False (and `work` is dropped) when
  // every thread is busy and the line is full, when no thread could be made, or
  // when the executor is being destroyed.
  bool Submit(std::function<void()> work) EXCLUDES(mutex_);

  // Waits until no accepted work runs or waits in line.
  void Wait() const EXCLUDES(mutex_);

  // Whether the calling thread is one of this executor's.
  bool OnOwnThread() const;

  const std::string& Name() const { return name_; }

 private:
  using Threads = std::list<std::thread>;

  // The life of one thread: `first`, then work from the line until it has been
  // idle for `idle_` or the executor closes.
  void Work(Threads::iterator self, std::function<void()> first);
  void RunGuarded(const std::function<void()>& work) const;
  // Joins the threads that have ended; called without the lock.
  void JoinEnded() EXCLUDES(mutex_);

  const std::string name_;
  const size_t maxThreads_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idle_;

  mutable Mutex mutex_;
  mutable CondVar workReady_;  // work in line, or closing
  mutable CondVar allDone_;    // busy_ reached zero, or a thread ended
  std::deque<std::function<void()>> line_ GUARDED_BY(mutex_);
  Threads live_ GUARDED_BY(mutex_);   // threads that run or wait for work
  Threads ended_ GUARDED_BY(mutex_);  // threads that left Work, to be joined
  size_t idle_count_ GUARDED_BY(mutex_) = 0;  // live threads waiting for work
  size_t busy_ GUARDED_BY(mutex_) = 0;        // accepted work not yet ended
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace quelta::utils
