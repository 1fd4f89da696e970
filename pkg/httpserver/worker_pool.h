#pragma once
// A fixed set of threads for blocking request handlers, fed by a bounded queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelta::httpserver {

// Runs submitted tasks on its threads, in submission order. May be shared
// between threads. A task that throws is logged and dropped; the worker goes on.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` workers (at least one); at most `queue_capacity` tasks wait.
  WorkerPool(size_t threads, size_t queue_capacity);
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

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  size_t capacity_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quelta::httpserver
