#include "pkg/httpserver/worker_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pkg/utils/log.h"

namespace quelta::httpserver {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  options_.core_threads = std::max<size_t>(options_.core_threads, 1);
  options_.max_threads = std::max(options_.max_threads, options_.core_threads);
  if (options_.cpus == 0) options_.cpus = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < options_.core_threads; ++i) StartWorker();
  if (options_.max_threads > options_.core_threads) supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

bool WorkerPool::TrySubmit(Task task) {
  bool wake_supervisor;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.queue_capacity) return false;
    queue_.push_back(Item{std::move(task), Clock::now()});
    wake_supervisor = supervisor_asleep_;
    supervisor_asleep_ = false;
  }
  ready_.notify_one();
  if (wake_supervisor) supervise_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  supervise_.notify_all();
}

void WorkerPool::Join() {
  // Once the supervisor has ended no worker is added, so the list holds still.
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::StartWorker() {
  Worker& w = workers_.emplace_back();
  // The new thread waits for mutex_, held here, before it looks at its record.
  w.thread = std::thread([this, &w] { Work(w); });
  w.has_cpu_clock = pthread_getcpuclockid(w.thread.native_handle(), &w.cpu_clock) == 0;
  w.cpu_seen_ns = CpuNs(w);
}

int64_t WorkerPool::CpuNs(const Worker& w) const {
  timespec ts{};
  if (!w.has_cpu_clock || clock_gettime(w.cpu_clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// Whether the kernel has the thread runnable ("R": on a processor or waiting
// for one) rather than asleep; unknown counts as runnable.
bool Runnable(int tid) {
  if (tid == 0) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[256];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return true;
  text[n] = 0;
  // "tid (name) S ...": the state follows the last ')'.
  const char* close = std::strrchr(text, ')');
  return !close || close[1] != ' ' || close[2] == 'R';
}

}  // namespace

size_t WorkerPool::CountRunning(Clock::time_point now) {
  const int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - looked_at_).count();
  size_t running = 0;
  for (auto& w : workers_) {
    const int64_t cpu = CpuNs(w);
    // On a processor for a quarter of the time: working, even if it is waiting
    // for a lock at this moment. A thread kept off the processors by a busy
    // machine is runnable, not waiting: more threads would not help it.
    if (w.busy && ((interval > 0 && (cpu - w.cpu_seen_ns) * 4 >= interval) || Runnable(w.tid))) ++running;
    w.cpu_seen_ns = cpu;
  }
  looked_at_ = now;
  return running;
}

void WorkerPool::Supervise() {
  const auto step = options_.grow_after;
  std::unique_lock lock(mutex_);
  while (!stopping_ && workers_.size() < options_.max_threads) {
    if (queue_.empty()) {
      idle_looks_ = 0;
      supervisor_asleep_ = true;
      supervise_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    const auto due = queue_.front().queued + step;
    if (now < due) {
      idle_looks_ = 0;
      supervise_.wait_until(lock, due);
      continue;
    }
    // A task has waited. Processor times are compared over one step: after a
    // quiet spell, take a fresh first look and come back.
    if (now - looked_at_ > 2 * step) {
      CountRunning(now);
      idle_looks_ = 0;
      supervise_.wait_for(lock, step);
      continue;
    }
    const size_t running = CountRunning(now);
    const size_t idle = running < options_.cpus ? options_.cpus - running : 0;
    if (idle == 0) {
      idle_looks_ = 0;
    } else {
      idle_cpus_ = idle_looks_ == 0 ? idle : std::min(idle_cpus_, idle);
      if (++idle_looks_ >= kLooksBeforeGrowing) {
        const size_t add = std::min({idle_cpus_, queue_.size(), options_.max_threads - workers_.size()});
        for (size_t i = 0; i < add; ++i) StartWorker();
        idle_looks_ = 0;
      }
    }
    supervise_.wait_for(lock, step);
  }
}

void WorkerPool::Work(Worker& self) {
  std::unique_lock lock(mutex_);
  self.tid = static_cast<int>(::gettid());
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Task task = std::move(queue_.front().task);
    queue_.pop_front();
    self.busy = true;
    lock.unlock();
    try {
      task();
      task = nullptr;  // what it holds is released before the upkeep
      if (options_.after_task) options_.after_task();
    } catch (const std::exception& e) {
      log::Error("[http] worker task failed", {log::Err(e.what())});
    } catch (...) {
      log::Error("[http] worker task failed", {log::Err("unknown exception")});
    }
    task = nullptr;  // what it holds is released before the lock is taken again
    lock.lock();
    self.busy = false;
  }
}

}  // namespace quelta::httpserver
