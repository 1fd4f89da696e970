/*
 * Puts threads to sleep on a clock and checks that they wake once it reaches their deadlines. With
 * the manual clock the test thread moves the time itself, so the 10s limits are real time and
 * matter only when a wake-up is missing.
 */
#include "pkg/utils/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quelta::utils {
namespace {

using namespace std::chrono_literals;

// Waits on `clock` until it reaches `deadline`, the way the clock's users do.
void SleepUntil(const Clock& clock, TimePoint deadline) {
  // Both live only for this call, so the clock must be done with them before WaitUntil returns.
  Mutex mutex;
  CondVar cv;
  MutexLock lock(mutex);
  while (clock.Now() < deadline) clock.WaitUntil(lock, cv, deadline);
}

TEST(ManualClock, AdvancingWakesWaitersOnceTheirDeadlineIsReached) {
  const TimePoint start = TimePoint{} + 1000h;
  ManualClock clock(start);
  std::vector<std::future<void>> sleepers;
  for (auto wait : {10min, 20min, 20min}) {
    sleepers.push_back(std::async(std::launch::async, [&clock, deadline = start + wait] {
      SleepUntil(clock, deadline);
    }));
  }
  clock.Advance(5min);
  EXPECT_EQ(clock.Now(), start + 5min);
  // Now exactly start + 10min: a deadline equal to the current time counts as reached.
  clock.Advance(5min);
  ASSERT_EQ(sleepers[0].wait_for(10s), std::future_status::ready) << "not woken at its deadline";
  // One jump passes both 20min deadlines, so a single move has to wake two waiters.
  clock.Set(start + 1h);
  ASSERT_EQ(sleepers[1].wait_for(10s), std::future_status::ready);
  ASSERT_EQ(sleepers[2].wait_for(10s), std::future_status::ready);
}

TEST(ManualClock, ManyWaitersAndMovesNeitherCrashNorHang) {
  ManualClock clock(TimePoint{});
  std::vector<std::future<void>> sleepers;
  for (int i = 1; i <= 16; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&clock, i] {
      // Deadlines within a round lie 1ns apart, so one 1ms step can release all sixteen sleepers
      // together. The last deadline, 50s + 16ns, is passed at step 50001 of 200000.
      for (int round = 1; round <= 50; ++round) SleepUntil(clock, TimePoint{} + round * 1s + i * 1ns);
    }));
  }
  // Keep moving the clock until every sleeper has finished all its rounds.
  for (int step = 0; step < 200000; ++step) {
    bool all_done = true;
    for (auto& s : sleepers) all_done &= s.wait_for(0s) == std::future_status::ready;
    if (all_done) break;
    clock.Advance(1ms);
    std::this_thread::yield();
  }
  for (auto& s : sleepers) ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
}

TEST(SystemClock, WaitForAPastDeadlineReturns) {
  const Clock& clock = SystemClock();
  TimePoint before = clock.Now();
  SleepUntil(clock, before - 1s);
  SleepUntil(clock, clock.Now() + 2ms);
  EXPECT_GE(clock.Now(), before + 2ms);
}

}  // namespace
}  // namespace quelta::utils
