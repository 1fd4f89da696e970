/*
 * Exercises the scheduler with real threads but a clock that the tests move by hand. A test
 * advances the clock to make tasks due, then polls with Eventually until the timer and worker
 * threads have reacted. Where several due times matter, it waits for the effect of one advance
 * before making the next, since the timer folds due times missed together into one run.
 */
#include "pkg/scheduler/task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/scheduler/test_support.h"

namespace quelta::scheduler {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::kStart;

// Counts runs of a task that waits at a gate until the test opens it.
struct GatedTask {
  std::promise<void> opened;
  // Built from opened, so it must be declared after it. Being shared, it lets several runs wait at
  // once, and it stays open for later runs.
  std::shared_future<void> gate = opened.get_future().share();
  std::atomic<int> started = 0;
  std::atomic<int> running = 0;
  std::atomic<int> most_at_once = 0;
  std::atomic<int> finished = 0;

  std::function<void()> Fn() {
    return [this] {
      ++started;
      int now = ++running;
      int seen = most_at_once.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // this run's value is stored or another thread has stored one at least as high.
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
      ++finished;
    };
  }
  // Call at most once per object; setting a promise twice throws.
  void Open() { opened.set_value(); }
};

TEST(TaskScheduler, RunsBeyondTheConcurrencyLimitWaitForAWorker) {
  utils::ManualClock clock(kStart);
  TaskScheduler runner(2, clock);
  GatedTask task;
  // Added before Start, so all three are due on the timer's first pass and compete for two
  // workers.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner.Add(TaskTiming::Once(std::nullopt), task.Fn(), {}));
  runner.Start();
  ASSERT_TRUE(Eventually([&] { return task.running == 2; }));
  EXPECT_EQ(task.started, 2) << "a third run started beyond the limit";
  task.Open();
  ASSERT_TRUE(Eventually([&] { return task.finished == 3; })) << "the waiting run was dropped";
  EXPECT_EQ(task.most_at_once, 2);
}

TEST(TaskScheduler, SingletonSkipsRunsDueWhileThePreviousOneRuns) {
  utils::ManualClock clock(kStart);
  // Four workers leave threads free, so only the singleton option can hold back the second run.
  TaskScheduler runner(4, clock);
  GatedTask task;
  auto id = runner.Add(TaskTiming::Every(1min), task.Fn(), {.singleton = true});
  ASSERT_TRUE(id);
  runner.Start();

  clock.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return task.started == 1; }));
  for (int i = 2; i <= 3; ++i) {
    clock.Advance(1min);  // due again while the first run still waits at the gate
    // Seeing the due time move on (to +3 min, then +4 min) proves that the timer has handled this
    // skip before the clock moves again.
    ASSERT_TRUE(Eventually([&] { return runner.NextRun(*id) == kStart + (i + 1) * 1min; }));
  }
  task.Open();
  // The run must be uncounted before the next advance, or that due time would be skipped as well.
  ASSERT_TRUE(Eventually([&] { return !runner.Busy(*id); }));
  EXPECT_EQ(task.started, 1) << "skipped runs must not be made up";

  clock.Advance(1min);  // the next due time runs again
  ASSERT_TRUE(Eventually([&] { return task.finished == 2; }));
  EXPECT_EQ(task.most_at_once, 1);
}

TEST(TaskScheduler, DueTimesOfIntervalCronAndOnce) {
  utils::ManualClock clock(kStart);
  TaskScheduler runner(2, clock);
  std::atomic<int> interval_runs = 0, cron_runs = 0, once_runs = 0;
  auto interval = runner.Add(TaskTiming::Every(1min), [&] { ++interval_runs; }, {});
  auto cron = runner.Add(TaskTiming::Cron(utils::ParseCron("TZ=UTC */15 * * * *").value()),
                         [&] { ++cron_runs; }, {});
  auto once = runner.Add(TaskTiming::Once(kStart + 30min), [&] { ++once_runs; }, {});
  ASSERT_TRUE(interval && cron && once);
  EXPECT_EQ(runner.NextRun(*interval), kStart + 1min);
  EXPECT_EQ(runner.NextRun(*cron), utils::ParseTime("2024-01-01T00:15:00Z").value());
  EXPECT_EQ(runner.NextRun(*once), kStart + 30min);
  runner.Start();

  // Far past every due time: each task runs once, intervals keep their phase.
  clock.Advance(40min + 30s);
  // The clock reads 00:47:30. The interval task was due at +1 min, so 39 whole intervals have
  // passed and its next run is at +41 min.
  ASSERT_TRUE(Eventually([&] {
    return interval_runs == 1 && cron_runs == 1 && once_runs == 1 && !runner.Busy(*interval);
  }));
  ASSERT_TRUE(Eventually([&] { return runner.NextRun(*interval) == kStart + 41min; }));
  // Needs no polling: the pass that moved the interval task on handled the other two under the
  // same lock.
  EXPECT_EQ(runner.NextRun(*cron), utils::ParseTime("2024-01-01T01:00:00Z").value());
  EXPECT_EQ(runner.NextRun(*once), std::nullopt);

  clock.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return interval_runs == 2; }));
  EXPECT_EQ(once_runs, 1);
}

TEST(TaskScheduler, UpdateKeepsTheDueTimeOnlyWhenTheTimingIsUnchanged) {
  utils::ManualClock clock(kStart);
  // Never started, so the due times below come from Add and Update alone.
  TaskScheduler runner(1, clock);
  auto id = runner.Add(TaskTiming::Every(10min), [] {}, {});
  ASSERT_TRUE(id);
  clock.Advance(4min);
  ASSERT_TRUE(runner.Update(*id, TaskTiming::Every(10min), [] {}, {.singleton = true}));
  EXPECT_EQ(runner.NextRun(*id), kStart + 10min);
  ASSERT_TRUE(runner.Update(*id, TaskTiming::Every(20min), [] {}, {}));
  // Counted from the update at +4 min: 4 + 20 = 24.
  EXPECT_EQ(runner.NextRun(*id), kStart + 24min);
  ASSERT_TRUE(runner.Update(*id, TaskTiming::Once(std::nullopt), [] {}, {}));
  EXPECT_EQ(runner.NextRun(*id), kStart + 4min);

  EXPECT_EQ(runner.Update("nope", TaskTiming::Every(1min), [] {}, {}).error().message,
            "task not found");
  EXPECT_EQ(runner.Add(TaskTiming::Every(0s), [] {}, {}).error().message,
            "task interval must be positive");
  EXPECT_EQ(runner.Add(TaskTiming::Every(1s), nullptr, {}).error().message, "task has no function");
}

TEST(TaskScheduler, RemovedTasksStopAndFailingTasksDoNotStopTheWorkers) {
  utils::ManualClock clock(kStart);
  // With a single worker, an exception that ended its thread would leave no one to do the second
  // run.
  TaskScheduler runner(1, clock);
  std::atomic<int> throws = 0, removed_runs = 0;
  auto thrower = runner.Add(TaskTiming::Every(1min), [&] {
    ++throws;
    throw std::runtime_error("boom");
  }, {});
  auto removed = runner.Add(TaskTiming::Every(1min), [&] { ++removed_runs; }, {});
  ASSERT_TRUE(thrower && removed);
  runner.Remove(*removed);
  runner.Remove("unknown");  // not an error
  EXPECT_EQ(runner.NextRun(*removed), std::nullopt);
  runner.Start();
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(1min);
    // Waiting for each run keeps the three due times apart; advanced together they would give one
    // run.
    ASSERT_TRUE(Eventually([&] { return throws == i && !runner.Busy(*thrower); }));
  }
  EXPECT_EQ(removed_runs, 0);
}

TEST(TaskScheduler, ShutdownWaitsForRunsAndAllowsARestart) {
  utils::ManualClock clock(kStart);
  TaskScheduler runner(2, clock);
  std::atomic<int> runs = 0;
  std::promise<Result<void>> from_task;
  ASSERT_TRUE(runner.Add(TaskTiming::Once(std::nullopt), [&] {
    // Runs on a worker thread, so the call is refused and the scheduler keeps going.
    from_task.set_value(runner.Shutdown());
  }, {}));
  auto id = runner.Add(TaskTiming::Every(1min), [&] { ++runs; }, {});
  ASSERT_TRUE(id);
  runner.Start();
  runner.Start();  // no second set of threads
  auto result = from_task.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "task scheduler cannot shut down from its own thread");

  ASSERT_TRUE(runner.Shutdown());
  // Already stopped, so this returns success at once.
  ASSERT_TRUE(runner.Shutdown());
  clock.Advance(1min);  // due while stopped: runs once after the restart
  runner.Start();
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // Holds as soon as the run is seen: the timer sets the next due time before it releases the lock
  // that the worker needs to take the id.
  EXPECT_EQ(runner.NextRun(*id), kStart + 2min);
}

}  // namespace
}  // namespace quelta::scheduler
