#include "pkg/httpserver/worker_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pkg/utils/log.h"
#include "pkg/utils/processors.h"

namespace quelta::httpserver {

thread_local WorkerPool* WorkerPool::current_pool_ = nullptr;
thread_local WorkerPool::Worker* WorkerPool::current_worker_ = nullptr;

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  options_.core_threads = std::max<size_t>(options_.core_threads, 1);
  options_.max_threads = std::max(options_.max_threads, options_.core_threads);
  if (options_.cpus == 0) options_.cpus = utils::UsableProcessors();
  // Every worker and the supervisor: a thread each, none ever refused.
  threads_.emplace("http worker", options_.max_threads + 1);
  utils::MutexLock lock(mutex_);
  for (size_t i = 0; i < options_.core_threads; ++i) StartWorker();
  if (!threads_->Submit([this] { Supervise(); })) log::Error("[http] the worker pool's supervisor could not start");
}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

bool WorkerPool::TrySubmit(Task task, std::string_view lane) {
  bool wake_supervisor;
  std::vector<Worker*> woken;
  {
    utils::MutexLock lock(mutex_);
    if (stopping_ || queued_ >= options_.queue_capacity) return false;
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) it = lanes_.emplace(std::string(lane), Lane{}).first;
    it->second.queue.push_back(Item{std::move(task), Clock::now()});
    ++queued_;
    // A lane at its bound gets the task run by one of its workers when it
    // ends: a worker woken now would find nothing it may take. Workers woken
    // and not yet running count against the bound: under a flood, tasks come
    // faster than a woken thread gets a processor, and every one of them woke
    // another idle worker, so a lane that keeps every processor busy passed
    // its tasks around thirty-odd threads (and their script contexts).
    const Lane& l = it->second;
    if (l.running - l.waiting + waking_ < options_.cpus) WakeOrStartOne();
    wake_supervisor = supervisor_asleep_;
    supervisor_asleep_ = false;
    woken = TakeWoken();
  }
  Notify(woken);
  if (wake_supervisor) supervise_.NotifyOne();
  return true;
}

void WorkerPool::Stop() {
  std::vector<Worker*> woken;
  {
    utils::MutexLock lock(mutex_);
    stopping_ = true;
    WakeAll();
    woken = TakeWoken();
  }
  Notify(woken);
  supervise_.NotifyAll();
}

void WorkerPool::Join() {
  // Ending the executor joins its threads, so none is left behind, idle.
  threads_.reset();
}

size_t WorkerPool::Threads() const {
  utils::MutexLock lock(mutex_);
  return workers_.size();
}

void WorkerPool::StartWorker() {
  Worker& w = workers_.emplace_back();
  w.number = workers_.size() - 1;
  ++starting_;
  // The new thread waits for mutex_, held here, before it looks at its record.
  if (threads_->Submit([this, &w] { Work(w); })) return;
  --starting_;
  workers_.pop_back();
  log::Error("[http] a worker could not start", {{"workers", workers_.size()}});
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
    if (w.busy && !w.waits_for_peer) {
      const bool active = (interval > 0 && (cpu - w.cpu_seen_ns) * 4 >= interval) || Runnable(w.tid);
      if (active) ++running;
      if (active == w.waiting) {
        w.waiting = !active;
        w.lane->second.waiting += w.waiting ? 1 : -1;
      }
    }
    w.cpu_seen_ns = cpu;
  }
  looked_at_ = now;
  return running;
}

void WorkerPool::WakeOrStartOne() {
  // Workers woken or started but not yet at work take the queued tasks first.
  if (waking_ + starting_ >= queued_) return;
  if (!idle_.empty()) return Wake(1);
  // Processors left free by workers that wait for another server: a worker
  // more runs the task now. The looks come only after a task has waited a
  // step, so under a steady load of calls a little longer than the pool had
  // workers for, every task waited a millisecond or two for a call to end and
  // the pool never grew.
  if (peer_waits_ > 0 && busy_ - peer_waits_ < options_.cpus && workers_.size() < options_.max_threads) {
    StartWorker();
  }
}

void WorkerPool::Wake(size_t count) {
  for (; count > 0 && !idle_.empty(); --count) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->idle = false;
    w->woken = true;
    ++waking_;
    woken_.push_back(w);
  }
}

std::vector<WorkerPool::Worker*> WorkerPool::TakeWoken() { return std::exchange(woken_, {}); }

void WorkerPool::Notify(const std::vector<Worker*>& woken) {
  for (Worker* w : woken) w->wake.NotifyOne();
}

void WorkerPool::WakeFor(size_t tasks) { Wake(tasks > waking_ ? tasks - waking_ : 0); }

void WorkerPool::SetWaitsForPeer(Worker& self, bool waits) {
  std::vector<Worker*> woken;
  {
    utils::MutexLock lock(mutex_);
    if (self.waits_for_peer != waits) peer_waits_ += waits ? 1 : -1;
    self.waits_for_peer = waits;
    if (self.waiting != waits) {
      self.waiting = waits;
      self.lane->second.waiting += waits ? 1 : -1;
    }
    // The lane may take its next task now.
    if (waits && MayTake(self.lane->second)) WakeOrStartOne();
    woken = TakeWoken();
  }
  Notify(woken);
}

WaitingForPeer::WaitingForPeer() : pool_(WorkerPool::current_pool_), worker_(WorkerPool::current_worker_) {
  if (pool_) pool_->SetWaitsForPeer(*worker_, true);
}

WaitingForPeer::~WaitingForPeer() {
  if (pool_) pool_->SetWaitsForPeer(*worker_, false);
}

void WorkerPool::WakeAll() { Wake(idle_.size()); }

bool WorkerPool::MayTake(const Lane& lane) const {
  return !lane.queue.empty() && (stopping_ || lane.running - lane.waiting < options_.cpus);
}

WorkerPool::Lanes::iterator WorkerPool::NextLane() {
  auto best = lanes_.end();
  for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
    const Lane& l = it->second;
    if (!MayTake(l)) continue;
    if (best == lanes_.end() || l.running < best->second.running ||
        (l.running == best->second.running && l.queue.front().queued < best->second.queue.front().queued)) {
      best = it;
    }
  }
  return best;
}

size_t WorkerPool::TakeableTasks() const {
  size_t takeable = 0;
  for (const auto& [key, l] : lanes_) {
    if (!MayTake(l)) continue;
    const size_t working = l.running - l.waiting;
    takeable += working < options_.cpus ? std::min(l.queue.size(), options_.cpus - working) : l.queue.size();
  }
  return takeable;
}

void WorkerPool::Grow(size_t running, Clock::time_point now) {
  const size_t idle_workers = workers_.size() - busy_;
  const size_t room = options_.max_threads - workers_.size();
  const size_t runnable = TakeableTasks();
  // Lanes starved of any worker.
  size_t starved = 0;
  for (const auto& [key, l] : lanes_) {
    if (MayTake(l) && l.running == 0 && now - l.queue.front().queued >= kLooksBeforeGrowing * options_.grow_after) {
      ++starved;
    }
  }
  if (idle_workers > 0) {
    // The looks may have let a lane take more: as many free workers as there
    // are tasks to take look again. Waking every idle worker instead, after
    // tasks that waited had grown the pool, woke a crowd at every look: they
    // fought over the lock and spread short tasks over many threads (and
    // their script contexts), halving the throughput of work that never waits.
    WakeFor(runnable);
    idle_looks_ = 0;
    return;
  }
  const size_t idle = running < options_.cpus ? options_.cpus - running : 0;
  size_t add = 0;
  if (idle == 0) {
    idle_looks_ = 0;
  } else {
    idle_cpus_ = idle_looks_ == 0 ? idle : std::min(idle_cpus_, idle);
    if (++idle_looks_ >= kLooksBeforeGrowing) {
      add = std::min(runnable, std::max(idle_cpus_, busy_ - running));
      idle_looks_ = 0;
    }
  }
  add = std::min(std::max(add, starved), room);
  for (size_t i = 0; i < add; ++i) StartWorker();
}

void WorkerPool::Supervise() {
  const auto step = options_.grow_after;
  utils::MutexLock lock(mutex_);
  while (!stopping_) {
    if (queued_ == 0) {
      idle_looks_ = 0;
      supervisor_asleep_ = true;
      supervise_.Wait(lock);
      continue;
    }
    const auto now = Clock::now();
    auto oldest = Clock::time_point::max();
    for (const auto& [key, l] : lanes_) {
      if (!l.queue.empty()) oldest = std::min(oldest, l.queue.front().queued);
    }
    if (now < oldest + step) {
      idle_looks_ = 0;
      supervise_.WaitUntil(lock, oldest + step);
      continue;
    }
    // A task has waited. Processor times are compared over one step: after a
    // quiet spell, take a fresh first look and come back.
    if (now - looked_at_ > 2 * step) {
      CountRunning(now);
      idle_looks_ = 0;
      WakeFor(TakeableTasks());  // a lane may take more now
      Notify(TakeWoken());  // under the lock: a look comes one step apart at most
      (void)supervise_.WaitFor(lock, step);
      continue;
    }
    Grow(CountRunning(now), now);
    Notify(TakeWoken());
    (void)supervise_.WaitFor(lock, step);
  }
}

void WorkerPool::Work(Worker& self) {
  current_pool_ = this;
  current_worker_ = &self;
  utils::MutexLock lock(mutex_);
  --starting_;
  self.tid = static_cast<int>(::gettid());
  self.has_cpu_clock = pthread_getcpuclockid(pthread_self(), &self.cpu_clock) == 0;
  self.cpu_seen_ns = CpuNs(self);
  while (true) {
    auto lane = NextLane();
    if (lane == lanes_.end()) {
      if (stopping_ && queued_ == 0) return;
      if (!self.idle) {
        self.idle = true;
        auto newer = [](const Worker* a, const Worker* b) { return a->number > b->number; };
        idle_.insert(std::upper_bound(idle_.begin(), idle_.end(), &self, newer), &self);
      }
      self.wake.Wait(lock);
      if (self.woken) {
        self.woken = false;
        --waking_;
      }
      continue;
    }
    if (self.idle) {  // woken without being taken off the list
      self.idle = false;
      std::erase(idle_, &self);
    }
    Task task = std::move(lane->second.queue.front().task);
    lane->second.queue.pop_front();
    --queued_;
    ++lane->second.running;
    ++busy_;
    self.busy = true;
    self.waiting = false;
    self.lane = lane;
    lock.Unlock();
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
    lock.Lock();
    self.busy = false;
    --busy_;
    Lane& l = lane->second;
    --l.running;
    if (self.waiting) --l.waiting;
    self.waiting = false;
    if (self.waits_for_peer) --peer_waits_;
    self.waits_for_peer = false;
    if (l.running == 0 && l.queue.empty()) lanes_.erase(lane);
  }
}

}  // namespace quelta::httpserver
