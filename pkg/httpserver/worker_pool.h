#pragma once
// A set of threads for blocking request handlers, fed by a bounded queue, that
// grows when queued work waits behind handlers that block.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quelta::httpserver {

struct WorkerPoolOptions {
  size_t core_threads = 8;    // started at once (at least one)
  size_t max_threads = 64;    // the most there ever are (at least core_threads)
  size_t queue_capacity = 4096;
  // How long a task may wait while every worker is busy before the pool looks
  // whether more workers would help.
  std::chrono::milliseconds grow_after{5};
  // Processors the handlers may keep busy; 0: those of the machine.
  size_t cpus = 0;
  // Runs on the worker after each task that returned (see
  // AppOptions::after_handler); what it throws is logged like a task's.
  std::function<void()> after_task;
};

// Runs submitted tasks on its threads, in submission order. May be shared
// between threads. A task that throws is logged and dropped; the worker goes on.
//
// It starts with the core threads. When a task has waited `grow_after` and, at
// `kLooksBeforeGrowing` looks in a row one step apart, fewer busy workers than
// there are processors were running (the others wait: for the database, a
// timer, another server), it starts as many more workers as the looks left
// processors idle, up to the maximum. A single look is not enough: a worker
// that waits a moment for a lock or for a helper thread of the script
// interpreter is not blocked, and every worker added for such a moment stayed
// and made the processors' load heavier. Work that
// only keeps every processor busy never grows the pool: more threads would not
// finish it sooner, and each one costs memory (a script context among others).
// Started workers stay until the pool stops.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  static constexpr size_t kLooksBeforeGrowing = 3;

  explicit WorkerPool(WorkerPoolOptions options);
  // Stops and joins: tasks already queued still run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. False when the queue is full or the pool is stopping; the
  // task is then dropped without running.
  bool TrySubmit(Task task);
  // Refuses new tasks; the workers end once the queue is empty. Returns at once.
  void Stop();
  // Waits until every worker has ended (after Stop).
  void Join();
  // Workers started so far.
  size_t Threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    Task task;
    Clock::time_point queued;
  };
  struct Worker {
    std::thread thread;
    bool busy = false;
    int tid = 0;  // the thread's kernel id, set by the thread itself
    bool has_cpu_clock = false;
    clockid_t cpu_clock{};
    int64_t cpu_seen_ns = 0;  // the thread's processor time at the last look
  };

  void Work(Worker& self);
  void Supervise();
  // Starts one worker; `mutex_` is held.
  void StartWorker();
  // Busy workers that are not waiting: runnable now (on a processor or in line
  // for one), or on a processor for a good part of the time since the last
  // look; updates the looks. `mutex_` is held.
  size_t CountRunning(Clock::time_point now);
  int64_t CpuNs(const Worker& w) const;

  WorkerPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;      // workers wait for tasks
  std::condition_variable supervise_;  // the supervisor waits for waiting work
  std::deque<Item> queue_;
  std::deque<Worker> workers_;  // a deque: workers keep their address as it grows
  bool stopping_ = false;
  bool supervisor_asleep_ = false;
  Clock::time_point looked_at_{};  // the last look at the workers' processor times
  // Looks in a row that found processors idle while a task waited, and the
  // fewest idle processors those looks found.
  size_t idle_looks_ = 0;
  size_t idle_cpus_ = 0;
  std::thread supervisor_;
};

}  // namespace quelta::httpserver
