#include "pkg/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "pkg/scheduler/test_support.h"
#include "pkg/utils/log.h"

namespace quelta::scheduler {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::kStart;

Job CronJob(std::string id, std::string cron) {
  Job job;
  job.Identifier = std::move(id);
  job.Cron = std::move(cron);
  return job;
}

Job IntervalJob(std::string id, std::chrono::nanoseconds every) {
  Job job;
  job.Identifier = std::move(id);
  job.Duration = every;
  return job;
}

Job OnceJob(std::string id, std::optional<utils::TimePoint> after = std::nullopt,
            std::optional<utils::TimePoint> before = std::nullopt) {
  Job job;
  job.Identifier = std::move(id);
  job.Once = true;
  job.After = after;
  job.Before = before;
  return job;
}

// A scheduler on a hand-moved clock with its trigger queue.
struct Fixture {
  explicit Fixture(size_t queue_capacity = 20, int limit = 20)
      : queue(std::make_shared<TriggerQueue>(queue_capacity)) {
    auto made = NewScheduler(limit, queue, clock);
    EXPECT_TRUE(made.has_value());
    scheduler = std::move(*made);
  }

  // The next fired job, or nothing after ten seconds of real time (a hang).
  std::optional<Job> Fired() { return queue->ReceiveFor(10s); }

  utils::ManualClock clock{kStart};
  std::shared_ptr<TriggerQueue> queue;
  std::unique_ptr<Scheduler> scheduler;
};

TEST(NewScheduler, ChecksItsArguments) {
  auto queue = std::make_shared<TriggerQueue>(20);
  EXPECT_EQ(NewScheduler(20, nullptr).error().message, "trigger channel cannot be nil");
  for (int limit : {0, 21, -1}) {
    EXPECT_EQ(NewScheduler(limit, queue).error().message,
              "max concurrency must be between 1 and 20")
        << limit;
  }
  for (int limit : {1, 20}) {
    auto made = NewScheduler(limit, queue);
    ASSERT_TRUE(made.has_value()) << limit;
    EXPECT_FALSE((*made)->Started());
    EXPECT_EQ((*made)->JobCount(), 0u);
  }
}

TEST(Scheduler, RefusesInvalidJobsAndChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("kept", "0 9 * * *")));
  Job nothing_set;
  nothing_set.Identifier = "x";
  Job cron_and_once = CronJob("x", "*/5 * * * *");
  cron_and_once.Once = true;
  Job once_and_duration = OnceJob("x");
  once_and_duration.Duration = 2min;
  Job cron_and_duration = CronJob("x", "*/5 * * * *");
  cron_and_duration.Duration = 2min;

  struct Case {
    Job job;
    std::string_view error;
  };
  for (const Case& c : {
           Case{CronJob("", "*/5 * * * *"), "job does not have an identifier"},
           Case{nothing_set, "job must specify either cron, once or duration"},
           Case{cron_and_duration, "duration jobs cannot have cron or once"},
           Case{once_and_duration, "duration jobs cannot have cron or once"},
           Case{IntervalJob("x", 59s), "job duration must be at least 60 seconds"},
           Case{IntervalJob("x", -2min), "job duration must be at least 60 seconds"},
           Case{cron_and_once, "cron jobs cannot have once or duration"},
           Case{CronJob("x", "@every 4s"), "invalid cron spec"},
           Case{CronJob("x", "0 0 * * * *"), "invalid cron spec"},
           Case{CronJob("x", "@hourly"), "invalid cron spec"},
           Case{CronJob("kept", "0 0 * * 7"), "invalid cron spec"},
           Case{OnceJob("x", std::nullopt, kStart - 1min),
                "job cannot be scheduled with expiry in the past"},
           Case{OnceJob("x", kStart + 10min, kStart + 5min),
                "job cannot be scheduled with delay smaller than expiry"},
       }) {
    auto result = f.scheduler->AddOrUpdateJob(c.job);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_EQ(f.scheduler->JobIdentifiers(), std::vector<std::string>{"kept"});
  EXPECT_EQ(f.scheduler->GetJob("kept")->Cron, "0 9 * * *");
}

TEST(Scheduler, AcceptedJobsGetTheirFirstDueTime) {
  Fixture f;
  struct Case {
    Job job;
    utils::TimePoint due;
  };
  for (const Case& c : {
           Case{IntervalJob("interval", 60s), kStart + 60s},
           Case{CronJob("every", "@every 5s"), kStart + 5s},
           Case{CronJob("every-long", "@every 1h30m"), kStart + 90min},
           Case{CronJob("cron", "TZ=UTC */5 * * * *"), kStart + 3min},
           Case{OnceJob("once-now"), kStart},
           Case{OnceJob("once-late", kStart - 1min), kStart},  // start in the past: at once
           Case{OnceJob("once-later", kStart + 1h, kStart + 1h), kStart + 1h},
       }) {
    ASSERT_TRUE(f.scheduler->AddOrUpdateJob(c.job)) << c.job.Identifier;
    EXPECT_EQ(f.scheduler->NextRun(c.job.Identifier), c.due) << c.job.Identifier;
    auto kept = f.scheduler->GetJob(c.job.Identifier);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->internalIdentifier.size(), 36u);
    EXPECT_EQ(kept->Cron, c.job.Cron);
  }
  EXPECT_EQ(f.scheduler->JobCount(), 7u);
}

TEST(Scheduler, ResubmittingAnUnchangedJobKeepsItsDueTime) {
  Fixture f;
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("every", "@every 1h")));
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("cron", "TZ=UTC 0 * * * *")));
  const std::string every_id = f.scheduler->GetJob("every")->internalIdentifier;
  const std::string cron_id = f.scheduler->GetJob("cron")->internalIdentifier;

  // The schedule sync submits every trigger again long before an hour is over.
  for (int sync = 1; sync <= 3; ++sync) {
    f.clock.Advance(15min);
    ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("every", "@every 1h")));
    EXPECT_EQ(f.scheduler->NextRun("every"), kStart + 1h) << "sync " << sync;
  }
  // A changed job counts afresh and says what it is now; its internal id stays.
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("cron", "TZ=UTC 30 * * * *")));
  EXPECT_EQ(f.scheduler->NextRun("cron"), utils::ParseTime("2024-01-01T01:30:00Z").value());
  EXPECT_EQ(f.scheduler->GetJob("cron")->Cron, "TZ=UTC 30 * * * *");
  EXPECT_EQ(f.scheduler->GetJob("cron")->internalIdentifier, cron_id);
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("every", "@every 2h")));
  EXPECT_EQ(f.scheduler->NextRun("every"), kStart + 45min + 2h);
  EXPECT_EQ(f.scheduler->GetJob("every")->internalIdentifier, every_id);
}

TEST(Scheduler, FiredJobsReachTheTriggerQueue) {
  Fixture f;
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(IntervalJob("internal-sync-schedule", 910s)));
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("trigger", "TZ=UTC */10 * * * *")));
  f.scheduler->Start();
  EXPECT_TRUE(f.scheduler->Started());

  // 00:22:10: the cron job is late for 00:10 and 00:20 and fires once; the
  // interval job is due at 910 seconds. They come in no fixed order.
  f.clock.Advance(910s);
  std::map<std::string, Job> fired;
  for (int i = 0; i < 2; ++i) {
    auto job = f.Fired();
    ASSERT_TRUE(job.has_value());
    fired[job->Identifier] = *job;
  }
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired["trigger"].Cron, "TZ=UTC */10 * * * *");
  EXPECT_EQ(fired["trigger"].internalIdentifier, f.scheduler->GetJob("trigger")->internalIdentifier);
  EXPECT_FALSE(fired["trigger"].Removed);
  EXPECT_EQ(fired["internal-sync-schedule"].Duration, 910s);
  EXPECT_FALSE(fired["internal-sync-schedule"].Removed);
  EXPECT_EQ(f.scheduler->NextRun("trigger"), utils::ParseTime("2024-01-01T00:30:00Z").value());
  EXPECT_EQ(f.scheduler->NextRun("internal-sync-schedule"), kStart + 2 * 910s);
  EXPECT_EQ(f.scheduler->JobCount(), 2u);
}

TEST(Scheduler, OnceOffJobsFireOnceAndLeaveTheScheduler) {
  Fixture f;
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(OnceJob("later", kStart + 10min, kStart + 20min)));
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(OnceJob("late", kStart - 1min)));
  f.scheduler->Start();

  auto fired = f.Fired();  // "late" fires at once
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->Identifier, "late");
  EXPECT_TRUE(fired->Removed);
  EXPECT_EQ(f.scheduler->GetJob("late"), std::nullopt);

  f.clock.Advance(9min);
  EXPECT_EQ(f.scheduler->NextRun("later"), kStart + 10min);
  f.clock.Advance(1min);
  fired = f.Fired();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->Identifier, "later");
  EXPECT_TRUE(fired->Removed);
  EXPECT_EQ(f.scheduler->JobCount(), 0u);
  EXPECT_EQ(f.scheduler->RemoveJob("later").error().message, "job does not exist");

  // Its expiry has passed by now: the same job is no longer accepted.
  f.clock.Advance(11min);
  EXPECT_EQ(f.scheduler->AddOrUpdateJob(OnceJob("later", kStart + 10min, kStart + 20min))
                .error()
                .message,
            "job cannot be scheduled with expiry in the past");
}

// A firing that finds the trigger queue full waits for room instead of being
// dropped; once-off jobs included, which would otherwise never run.
TEST(Scheduler, AFiringThatFindsTheTriggerQueueFullWaitsForRoom) {
  Fixture f(/*queue_capacity=*/1);
  f.scheduler->Start();
  for (std::string id : {"first", "second", "third"}) ASSERT_TRUE(f.scheduler->AddOrUpdateJob(OnceJob(id)));
  ASSERT_TRUE(Eventually([&] { return f.queue->Size() == 1; }));
  std::vector<std::string> fired;
  for (int i = 0; i < 3; ++i) {
    auto job = f.Fired();
    ASSERT_TRUE(job.has_value()) << i;
    EXPECT_TRUE(job->Removed);
    fired.push_back(job->Identifier);
  }
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(f.scheduler->JobCount(), 0u);
  // A stop while a firing waits for room ends the wait.
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(OnceJob("blocker")));
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(OnceJob("waiting")));
  ASSERT_TRUE(Eventually([&] { return f.scheduler->JobCount() == 0; }));
  EXPECT_TRUE(f.scheduler->Stop());
}

// Many once-off jobs due in the same second all reach a slow reader, each once.
TEST(Scheduler, FiveHundredOnceOffJobsDueTogetherAllFireOnce) {
  Fixture f;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(f.scheduler->AddOrUpdateJob(OnceJob("once-" + std::to_string(i), kStart + 1s)));
  }
  f.scheduler->Start();
  f.clock.Advance(1s);
  std::map<std::string, int> fired;
  while (fired.size() < 500) {
    auto job = f.Fired();
    ASSERT_TRUE(job.has_value()) << fired.size() << " fired";
    ++fired[job->Identifier];
    if (fired.size() % 50 == 0) std::this_thread::sleep_for(5ms);  // a reader slower than the firings
  }
  for (const auto& [id, count] : fired) EXPECT_EQ(count, 1) << id;
  EXPECT_FALSE(f.queue->ReceiveFor(200ms).has_value()) << "a job fired twice";
  EXPECT_EQ(f.scheduler->JobCount(), 0u);
}

// 100 jobs every 5 s for ten periods, read by a reader that falls behind: every run is
// handed on, or coalesced with the next one of its job and then reported.
TEST(Scheduler, RecurringRunsAreHandedOnOrCoalescedWithAWarning) {
  log::Capture capture;
  Fixture f;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(f.scheduler->AddOrUpdateJob(CronJob("every-" + std::to_string(i), "@every 5s")));
  }
  f.scheduler->Start();
  std::map<std::string, int> fired;
  int total = 0;
  for (int period = 0; period < 10; ++period) {
    f.clock.Advance(5s);
    // Runs missed while the timer is late are not made up, so let the timer see this
    // period before the next one: the reader below may be fed by earlier leftovers.
    ASSERT_TRUE(Eventually([&] {
      for (int i = 0; i < 100; ++i) {
        auto next = f.scheduler->NextRun("every-" + std::to_string(i));
        if (!next || *next <= f.clock.Now()) return false;
      }
      return true;
    }));
    // Read only part of what fell due, so that the line backs up.
    for (int i = 0; i < 60; ++i) {
      auto job = f.queue->ReceiveFor(2s);
      if (!job) break;
      ++fired[job->Identifier];
      ++total;
    }
  }
  // The loop hands on what is still in line; a pause of a few seconds means it is done.
  while (auto job = f.queue->ReceiveFor(3s)) {
    ++fired[job->Identifier];
    ++total;
  }
  const std::string log = capture.Text();
  std::map<std::string, int> coalesced;
  const std::string marker = "runs are coalesced job=";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t begin = at + marker.size();
    ++coalesced[log.substr(begin, log.find_first_of(" \n", begin) - begin)];
  }
  ASSERT_EQ(fired.size(), 100u);
  for (const auto& [id, count] : fired) EXPECT_EQ(count + coalesced[id], 10) << id;
  EXPECT_LT(total, 1000) << "the reader fell behind, so some runs should have been coalesced";
}

TEST(Scheduler, RemovedJobsNoLongerFire) {
  Fixture f;
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(IntervalJob("gone", 60s)));
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(IntervalJob("stays", 120s)));
  ASSERT_TRUE(f.scheduler->RemoveJob("gone"));
  EXPECT_EQ(f.scheduler->RemoveJob("gone").error().message, "job does not exist");
  EXPECT_EQ(f.scheduler->NextRun("gone"), std::nullopt);
  f.scheduler->Start();
  f.clock.Advance(120s);
  auto fired = f.Fired();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->Identifier, "stays");
  EXPECT_EQ(f.queue->Size(), 0u);
}

TEST(Scheduler, StopEndsItsThreadsAndCanBeRepeated) {
  Fixture f;
  EXPECT_TRUE(f.scheduler->Stop()) << "stopping a scheduler that never started";
  ASSERT_TRUE(f.scheduler->AddOrUpdateJob(IntervalJob("job", 60s)));
  f.scheduler->Start();
  f.scheduler->Start();
  ASSERT_TRUE(f.scheduler->Stop());
  EXPECT_FALSE(f.scheduler->Started());
  EXPECT_TRUE(f.scheduler->Stop());

  // Nothing fires while stopped; jobs are kept and fire after a new start.
  f.clock.Advance(60s);
  EXPECT_EQ(f.queue->Size(), 0u);
  EXPECT_EQ(f.scheduler->NextRun("job"), kStart + 60s);
  f.scheduler->Start();
  auto fired = f.Fired();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->Identifier, "job");

  // Destroying a started scheduler stops it too.
  f.scheduler.reset();
}

}  // namespace
}  // namespace quelta::scheduler
