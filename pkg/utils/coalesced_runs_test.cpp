#include "pkg/utils/coalesced_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quelta::utils {
namespace {

TEST(CoalescedRuns, RequestsDuringARunMakeExactlyOneMoreRun) {
  CoalescedRuns runs;
  EXPECT_TRUE(runs.Begin());
  EXPECT_FALSE(runs.Begin());
  EXPECT_FALSE(runs.Begin());
  EXPECT_FALSE(runs.Begin());
  EXPECT_TRUE(runs.RunAgain()) << "three requests during the run: one more run";
  EXPECT_FALSE(runs.RunAgain()) << "nothing asked during the second run";
  EXPECT_TRUE(runs.Begin()) << "the runs are over: a request starts a new one";
  EXPECT_FALSE(runs.Begin());
  runs.Abandon();
  EXPECT_TRUE(runs.Begin()) << "an abandoned run leaves nothing behind";
  EXPECT_FALSE(runs.RunAgain());
}

// Writers each change a value and then ask for a run; each run reads the value.
// Once everything has settled, the last run has seen every change, and there
// were never two runs at once.
TEST(CoalescedRuns, NoRequestIsLostUnderConcurrentRequests) {
  CoalescedRuns runs;
  std::atomic<int> written{0}, lastSeen{-1}, inRun{0}, overlaps{0}, runCount{0};
  std::vector<std::thread> runners;
  std::mutex runnersLock;
  auto request = [&] {
    if (!runs.Begin()) return;
    std::lock_guard g(runnersLock);
    runners.emplace_back([&] {
      do {
        if (inRun.fetch_add(1) != 0) ++overlaps;
        lastSeen = written.load();
        ++runCount;
        std::this_thread::yield();
        inRun.fetch_sub(1);
      } while (runs.RunAgain());
    });
  };
  constexpr int kWriters = 8, kWrites = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        ++written;
        request();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : runners) t.join();  // no request is made any more
  EXPECT_EQ(lastSeen.load(), kWriters * kWrites);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(runCount.load(), kWriters * kWrites);
}

}  // namespace
}  // namespace quelta::utils
