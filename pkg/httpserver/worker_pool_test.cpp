#include "pkg/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace quelta::httpserver {
namespace {

using namespace std::chrono_literals;

WorkerPoolOptions Options(size_t core, size_t max, size_t capacity = 64) {
  WorkerPoolOptions o;
  o.core_threads = core;
  o.max_threads = max;
  o.queue_capacity = capacity;
  o.grow_after = 5ms;
  o.cpus = 2;
  return o;
}

// Polls `done` for up to ten seconds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(WorkerPool, TaskBehindABlockedHandlerRunsOnAnAddedWorker) {
  WorkerPool pool(Options(1, 4));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false};
  ASSERT_TRUE(pool.TrySubmit([&] {
    released.wait();  // blocks its worker until the second task runs
    first_done = true;
  }));
  ASSERT_TRUE(pool.TrySubmit([&] { release.set_value(); }));
  EXPECT_TRUE(Eventually([&] { return first_done.load(); })) << "the second task never ran";
  EXPECT_GE(pool.Threads(), 2u);
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(WorkerPool, GrowsNoFurtherThanItsMaximum) {
  WorkerPool pool(Options(1, 3));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      released.wait();
      ++ran;
    }));
  }
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.Threads(), 3u);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 6; }));
}

TEST(WorkerPool, WorkThatNeverWaitsKeepsTheCoreThreads) {
  WorkerPool pool(Options(2, 8));
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    auto finished = done.get_future();
    ASSERT_TRUE(pool.TrySubmit([&] { done.set_value(); }));
    finished.wait();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.Threads(), 2u);
}

TEST(WorkerPool, UpkeepRunsOnTheWorkerAfterEachTask) {
  std::atomic<int> tasks = 0, upkeeps = 0, upkeepsBeforeTheirTask = 0;
  WorkerPoolOptions options = Options(2, 2);
  thread_local int tasksOnThisThread = 0;
  thread_local int upkeepsOnThisThread = 0;
  options.after_task = [&] {
    if (++upkeepsOnThisThread > tasksOnThisThread) ++upkeepsBeforeTheirTask;
    ++upkeeps;
  };
  {
    WorkerPool pool(options);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        ++tasksOnThisThread;
        ++tasks;
      }));
    }
  }  // the destructor runs what was queued and joins
  EXPECT_EQ(tasks.load(), 50);
  EXPECT_EQ(upkeeps.load(), 50);
  EXPECT_EQ(upkeepsBeforeTheirTask.load(), 0);
}

TEST(WorkerPool, FullQueueRefusesAndStopStillRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    WorkerPool pool(Options(1, 1, 1));
    std::promise<void> started;
    ASSERT_TRUE(pool.TrySubmit([&] {
      started.set_value();
      released.wait();
      ++ran;
    }));
    started.get_future().wait();
    EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));   // waits in the queue
    EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));  // the queue holds one
    pool.Stop();
    EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
    release.set_value();
  }  // joins
  EXPECT_EQ(ran.load(), 2);
}

// Tasks that keep a processor busy until released.
struct Spinners {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  WorkerPool::Task Task() {
    return [this] {
      ++started;
      while (!stop.load()) {
      }
    };
  }
};

TEST(WorkerPool, AFloodOnOneLaneLeavesRoomForAnother) {
  // Every processor spins on lane "flood"; more of its tasks wait behind.
  WorkerPool pool(Options(2, 8));
  Spinners spin;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.TrySubmit(spin.Task(), "flood"));
  ASSERT_TRUE(Eventually([&] { return spin.started.load() == 2; }));
  std::atomic<bool> other{false};
  ASSERT_TRUE(pool.TrySubmit([&] { other = true; }, "other"));
  EXPECT_TRUE(Eventually([&] { return other.load(); })) << "the other lane never ran";
  // The flood took no further worker while its tasks kept the processors busy.
  EXPECT_EQ(spin.started.load(), 2);
  spin.stop = true;
}

TEST(WorkerPool, TasksThatWaitDoNotCountAgainstTheirLane) {
  WorkerPool pool(Options(1, 16));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      ++waiting;
      released.wait();
    }, "slow"));
  }
  // Ten waiting tasks run side by side on two processors.
  EXPECT_TRUE(Eventually([&] { return waiting.load() == 10; })) << waiting.load() << " running";
  release.set_value();
}

TEST(WorkerPool, TasksThatSayTheyWaitRunSideBySideWithoutALook) {
  // No look ever comes: only the tasks' own word lets more than two run, on
  // the core workers or on workers started for them.
  struct Case {
    size_t core, max;
    int tasks;
  };
  for (const Case& c : {Case{4, 4, 4}, Case{1, 8, 6}}) {
    SCOPED_TRACE(::testing::Message() << c.core << " core workers, " << c.tasks << " tasks");
    WorkerPoolOptions options = Options(c.core, c.max);
    options.grow_after = std::chrono::hours(1);
    WorkerPool pool(options);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    for (int i = 0; i < c.tasks; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        WaitingForPeer peer;
        ++waiting;
        released.wait();
      }, "calls"));
    }
    EXPECT_TRUE(Eventually([&] { return waiting.load() == c.tasks; })) << waiting.load() << " running";
    EXPECT_LE(pool.Threads(), static_cast<size_t>(std::max<int>(c.core, c.tasks)));
    release.set_value();
  }
}

TEST(WorkerPool, IdleWorkersAreWokenOldestFirst) {
  // Calls to another server grow the pool beyond its two core workers; the
  // core workers' calls end first, so the workers added go idle last.
  WorkerPool pool(Options(2, 8));
  std::mutex mutex;
  std::set<std::thread::id> core, added;
  std::promise<void> release_core, release_added;
  std::shared_future<void> core_released = release_core.get_future().share();
  std::shared_future<void> added_released = release_added.get_future().share();
  std::atomic<int> started{0}, ended{0};
  auto call = [&](std::set<std::thread::id>& ran_on, std::shared_future<void> done) {
    return [&, done] {
      WaitingForPeer peer;
      {
        std::lock_guard lock(mutex);
        ran_on.insert(std::this_thread::get_id());
      }
      ++started;
      done.wait();
      ++ended;
    };
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.TrySubmit(call(core, core_released)));
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TrySubmit(call(added, added_released)));
  ASSERT_TRUE(Eventually([&] { return started.load() == 6; }));
  release_core.set_value();
  ASSERT_TRUE(Eventually([&] { return ended.load() == 2; }));
  std::this_thread::sleep_for(50ms);  // the core workers back on the idle list first
  release_added.set_value();
  ASSERT_TRUE(Eventually([&] { return ended.load() == 6; }));
  std::this_thread::sleep_for(50ms);
  std::promise<std::thread::id> next;
  ASSERT_TRUE(pool.TrySubmit([&] { next.set_value(std::this_thread::get_id()); }));
  auto id = next.get_future().get();
  std::lock_guard lock(mutex);
  EXPECT_EQ(core.count(id), 1u) << "ran on a worker added for the calls";
}

TEST(WorkerPool, ShortTasksStayOnFewWorkersAfterThePoolHasGrown) {
  // Tasks that waited grew the pool to 48 workers, now idle.
  constexpr int kWorkers = 48;
  WorkerPool pool(Options(1, kWorkers, 16384));
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    for (int i = 0; i < kWorkers; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        ++waiting;
        released.wait();
      }, "slow"));
    }
    ASSERT_TRUE(Eventually([&] { return waiting.load() == kWorkers; })) << waiting.load() << " running";
    release.set_value();
  }
  // A flood of short tasks that never wait, queued faster than two processors
  // run them, so the pool's looks come while tasks wait.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  constexpr int kTasks = 10000;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++ran;
    }, "fast"));
  }
  ASSERT_TRUE(Eventually([&] { return ran.load() == kTasks; }));
  // Two processors' worth, and a few more for workers the looks found waiting
  // for the pool's lock; not the whole pool (waking every idle worker at each
  // look spread them over 10 to 33).
  std::lock_guard lock(mutex);
  EXPECT_LE(threads.size(), 10u);
}

}  // namespace
}  // namespace quelta::httpserver
