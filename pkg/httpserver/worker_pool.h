#pragma once
// A set of threads for blocking request handlers, fed by a bounded queue in
// lanes, that grows when queued work waits behind handlers that block.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"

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

// Runs submitted tasks on its threads. May be shared between threads. A task
// that throws is logged and dropped; the worker goes on.
//
// Tasks come in lanes (an application uses the request path, so each webhook
// has its own): a free worker takes the oldest task of the lane that has the
// fewest tasks running, so a flood on one lane does not hold up the others.
// A lane whose running tasks keep every processor the handlers may use busy
// (WorkerPoolOptions::cpus) takes no further worker until one of them ends:
// more of them would only slow each other, and the workers stay free for
// other lanes. Tasks that wait (for the database, a timer, another server) do
// not count against that bound.
//
// It starts with the core threads. When a task has waited `grow_after` and, at
// `kLooksBeforeGrowing` looks in a row one step apart, fewer busy workers than
// there are processors were running (the others wait), it starts more workers,
// up to the maximum: as many as the looks left processors idle, or as many as
// were waiting when more were, and no more than there are tasks that could
// run. A single look is not enough: a worker that waits a moment for a lock or
// for a helper thread of the script interpreter is not blocked, and every
// worker added for such a moment stayed and made the processors' load heavier.
// Work that only keeps every processor busy grows the pool only for a lane
// that has nothing running and has waited the looks: that lane gets one more
// worker. Idle workers cost little (a script context is made only on a thread
// that runs a script). Started workers stay until the pool stops.
//
// A task that is about to wait for another server says so with a
// WaitingForPeer in scope: its worker counts as waiting at once, so its lane
// may start the next task now rather than at a look, which comes too late for
// a call of a few milliseconds; with no worker idle, one is started for it
// while such waits leave processors free.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  static constexpr size_t kLooksBeforeGrowing = 3;

  explicit WorkerPool(WorkerPoolOptions options);
  // Stops and joins: tasks already queued still run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task on `lane`. False when the queue (all lanes together) is full
  // or the pool is stopping; the task is then dropped without running.
  bool TrySubmit(Task task, std::string_view lane = {});
  // Refuses new tasks; the workers end once the queue is empty. Returns at once.
  void Stop();
  // Waits until every worker has ended (after Stop).
  void Join();
  // Workers started so far.
  size_t Threads() const;

 private:
  friend class WaitingForPeer;
  using Clock = std::chrono::steady_clock;
  struct Item {
    Task task;
    Clock::time_point queued;
  };
  struct Lane {
    std::deque<Item> queue;
    size_t running = 0;  // busy workers on this lane's tasks
    size_t waiting = 0;  // of them, those the last look found waiting
  };
  using Lanes = std::map<std::string, Lane, std::less<>>;
  struct Worker {
    utils::CondVar wake;  // the worker waits on it while idle
    bool idle = false;             // listed in idle_
    bool woken = false;            // taken off idle_ by a wake, not yet back at the lanes
    size_t number = 0;             // its place in the start order, the oldest 0
    bool busy = false;
    bool waiting = false;  // busy, and found waiting at the last look or said so
    bool waits_for_peer = false;  // inside a WaitingForPeer: the looks leave it waiting
    Lanes::iterator lane;  // valid while busy
    int tid = 0;  // the thread's kernel id, set by the thread itself
    bool has_cpu_clock = false;  // it and cpu_clock set by the thread itself
    clockid_t cpu_clock{};
    int64_t cpu_seen_ns = 0;  // the thread's processor time at the last look
  };

  void Work(Worker& self) EXCLUDES(mutex_);
  void Supervise() EXCLUDES(mutex_);
  // Starts one worker; `mutex_` is held.
  void StartWorker() REQUIRES(mutex_);
  // Busy workers that are not waiting: runnable now (on a processor or in line
  // for one), or on a processor for a good part of the time since the last
  // look; updates the looks and the workers' waiting marks. `mutex_` is held.
  size_t CountRunning(Clock::time_point now) REQUIRES(mutex_);
  int64_t CpuNs(const Worker& w) const;
  // Whether a worker may take the lane's next task now (`mutex_` held): it has
  // one, and its running tasks leave a processor (always while stopping).
  bool MayTake(const Lane& lane) const REQUIRES(mutex_);
  // The lane whose task a free worker takes next, or end(). `mutex_` is held.
  Lanes::iterator NextLane() REQUIRES(mutex_);
  // Grows the pool by the looks (see the class comment). `mutex_` is held.
  void Grow(size_t running, Clock::time_point now) REQUIRES(mutex_);
  // Tasks that free workers could take now, by the lanes' bounds. `mutex_` is held.
  size_t TakeableTasks() const REQUIRES(mutex_);
  // Wakes an idle worker, or starts one when none is idle and processors are
  // free because busy workers wait for another server; neither while the
  // workers woken or started already cover the queued tasks. `mutex_` is held.
  void WakeOrStartOne() REQUIRES(mutex_);
  // Wakes up to `count` idle workers, the oldest first; WakeFor
  // wakes them for `tasks` tasks less the workers woken already; WakeAll wakes
  // every idle worker. `mutex_` is held; the workers are told once it is let
  // go (TakeWoken, Notify).
  void Wake(size_t count) REQUIRES(mutex_);
  void WakeFor(size_t tasks) REQUIRES(mutex_);
  void WakeAll() REQUIRES(mutex_);
  // The workers Wake took off the idle list since the last call, to be told
  // by Notify after `mutex_` is let go: a worker told while the lock is held
  // wakes only to wait for it, two more switches and a contended lock on
  // every hand-off of a request.
  std::vector<Worker*> TakeWoken() REQUIRES(mutex_);
  static void Notify(const std::vector<Worker*>& woken);
  // The calling worker starts or stops waiting for another server (WaitingForPeer).
  void SetWaitsForPeer(Worker& self, bool waits) EXCLUDES(mutex_);

  // The pool and record of the calling thread, when it is a worker.
  static thread_local WorkerPool* current_pool_;
  static thread_local Worker* current_worker_;

  WorkerPoolOptions options_;
  mutable utils::Mutex mutex_;
  // Idle workers, the oldest (first started) last: a wake takes the oldest,
  // so work stays on the same few threads and their script contexts (one per
  // thread that ever ran a script) stay few. Waking the most recently idle
  // instead, after calls to another server had grown the pool, handed each
  // burst of script work to workers that had only waited for calls: every
  // burst made seven or eight new script contexts, milliseconds each, while
  // its requests queued.
  std::vector<Worker*> idle_ GUARDED_BY(mutex_);
  std::vector<Worker*> woken_ GUARDED_BY(mutex_);  // taken off idle_, not yet told (TakeWoken)
  utils::CondVar supervise_;  // the supervisor waits for waiting work
  Lanes lanes_ GUARDED_BY(mutex_);                        // lanes with tasks queued or running
  size_t queued_ GUARDED_BY(mutex_) = 0;                  // tasks queued in all lanes
  size_t busy_ GUARDED_BY(mutex_) = 0;                    // workers running a task
  size_t peer_waits_ GUARDED_BY(mutex_) = 0;              // of them, those inside a WaitingForPeer
  size_t waking_ GUARDED_BY(mutex_) = 0;                  // workers woken that have not looked for a task yet
  size_t starting_ GUARDED_BY(mutex_) = 0;                // workers started that have not looked for a task yet
  std::deque<Worker> workers_ GUARDED_BY(mutex_);  // a deque: workers keep their address as it grows
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool supervisor_asleep_ GUARDED_BY(mutex_) = false;
  Clock::time_point looked_at_ GUARDED_BY(mutex_){};  // the last look at the workers' processor times
  // Looks in a row that found processors idle while a task waited, and the
  // fewest idle processors those looks found.
  size_t idle_looks_ GUARDED_BY(mutex_) = 0;
  size_t idle_cpus_ GUARDED_BY(mutex_) = 0;
  // The workers' and the supervisor's threads; made in the constructor, by the
  // bound on the workers. Declared last: its threads end first.
  std::optional<utils::Executor> threads_;
};

// Marks the calling thread, when it is a WorkerPool worker, as waiting for
// another server while the scope lives (see WorkerPool). Elsewhere it does
// nothing.
class WaitingForPeer {
 public:
  WaitingForPeer();
  ~WaitingForPeer();
  WaitingForPeer(const WaitingForPeer&) = delete;
  WaitingForPeer& operator=(const WaitingForPeer&) = delete;

 private:
  WorkerPool* pool_;
  WorkerPool::Worker* worker_;
};

}  // namespace quelta::httpserver
