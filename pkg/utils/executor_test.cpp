/*
 * Drives an executor through its accept and refuse decisions, its idle timeout, throwing work and
 * shutdown. Most of the timing is made deterministic by shared atomics and a gate that keeps
 * threads busy until the test opens it. Counters are read after Wait or after the executor's
 * destructor, when the accepted work has finished. State captured by reference is declared outside
 * the executor's lifetime or waited for before it goes.
 */
#include "pkg/utils/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace quelta::utils {
namespace {

using namespace std::chrono_literals;

// Work that holds its thread until the gate opens, counting how many hold at once.
struct Gate {
  // One promise wakes every holder, because a shared_future may be waited on by many threads, but
  // it can be set only once, so each round needs a new gate.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> holding = 0;
  std::atomic<int> most = 0;
  std::atomic<int> ran = 0;

  std::function<void()> Hold() {
    return [this] {
      const int now = ++holding;
      // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
      // once another thread has stored a value at least as high.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      opened.wait();
      --holding;
      ++ran;
    };
  }
};

// Calls `done` until it gives true (then true), at most about five seconds.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Executor, BoundsThreadsAndLineThenRunsEverythingAccepted) {
  struct Case {
    size_t threads, queued;
  };
  for (const Case c : {Case{2, 3}, Case{3, 0}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.queued << " in line");
    Gate gate;
    Executor ex("bounded", c.threads, c.queued);
    for (size_t i = 0; i < c.threads + c.queued; ++i) ASSERT_TRUE(ex.Submit(gate.Hold()));
    // The refusal below is certain only once all threads hold. With 2 threads and 3 in line, five
    // pieces are accepted and the sixth finds no room.
    ASSERT_TRUE(WaitUntil([&] { return gate.holding == static_cast<int>(c.threads); }));
    EXPECT_FALSE(ex.Submit(gate.Hold())) << "every thread busy and the line full";
    gate.open.set_value();
    ex.Wait();
    EXPECT_EQ(gate.ran, static_cast<int>(c.threads + c.queued));
    EXPECT_EQ(gate.most, static_cast<int>(c.threads));
    EXPECT_TRUE(ex.Submit([] {})) << "the threads are free again";
  }
}

TEST(Executor, IdleThreadTakesNewWorkAndIdleThreadsEnd) {
  Executor ex("reuse", 1, 0, 20ms);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) {
    // With one thread and no line, each piece is accepted only by the idle thread.
    ASSERT_TRUE(WaitUntil([&] { return ran == i; }));
    // The counter rises before the thread is idle again, so a submission may be refused for a
    // moment and is retried.
    ASSERT_TRUE(WaitUntil([&] { return ex.Submit([&] { ++ran; }); })) << i;
  }
  ex.Wait();
  EXPECT_EQ(ran, 50);
  std::this_thread::sleep_for(60ms);  // the thread ends; the next piece gets a new one
  EXPECT_TRUE(ex.Submit([&] { ++ran; }));
  ex.Wait();
  EXPECT_EQ(ran, 51);
}

TEST(Executor, ThrowingWorkIsLoggedAndTheThreadGoesOn) {
  Executor ex("throws", 1, 4);
  std::atomic<int> ran = 0;
  ASSERT_TRUE(ex.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(ex.Submit([] { throw 7; }));
  ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  ex.Wait();
  EXPECT_EQ(ran, 1);
}

TEST(Executor, DestructorRunsTheLineBeforeReturning) {
  std::atomic<int> ran = 0;
  Gate gate;
  {
    Executor ex("drain", 1, 8);
    ASSERT_TRUE(ex.Submit(gate.Hold()));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ex.Submit([&] { ++ran; }));
    // Must come before the closing brace, since the destructor waits for the held piece and the
    // eight behind it.
    gate.open.set_value();
  }
  EXPECT_EQ(ran, 8);
}

TEST(Executor, KnowsItsOwnThreads) {
  Executor ex("own", 2);
  Executor other("other", 1);
  std::promise<std::pair<bool, bool>> seen;
  ASSERT_TRUE(ex.Submit([&] { seen.set_value({ex.OnOwnThread(), other.OnOwnThread()}); }));
  EXPECT_EQ(seen.get_future().get(), std::make_pair(true, false));
  EXPECT_FALSE(ex.OnOwnThread());
}

}  // namespace
}  // namespace quelta::utils
