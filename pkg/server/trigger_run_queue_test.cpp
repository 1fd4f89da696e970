#include "pkg/server/runtime/trigger_run_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quelta::server {
namespace {

db::SchemaTriggerEvent Trigger(int n) {
  db::SchemaTriggerEvent t;
  t.Id = *db::Uuid::Parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
  return t;
}

std::string IdOf(int n) { return Trigger(n).Id.ToString(); }

events::TEvent Event(const std::string& type) { return events::CreateUser(type); }

// Admission is all or nothing: an event whose triggers do not all have room
// queues no run, and the total bound counts runs over every trigger.
TEST(TriggerRunQueue, AdmitsAnEventForAllItsTriggersOrNone) {
  TriggerRunQueue q({.Total = 6, .WaitingPerTrigger = 2, .RunningPerTrigger = 1});
  EXPECT_FALSE(q.Admit(Event("x"), true, {})) << "no trigger, no run";
  EXPECT_TRUE(q.Admit(Event("x"), true, {Trigger(1)}));
  EXPECT_TRUE(q.Admit(Event("x"), true, {Trigger(1), Trigger(2)}));
  EXPECT_EQ(q.Room({IdOf(1)}), 0u);
  EXPECT_EQ(q.Room({IdOf(2)}), 1u);
  EXPECT_FALSE(q.Admit(Event("x"), true, {Trigger(1), Trigger(2)})) << "trigger 1 is full";
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_TRUE(q.Admit(Event("x"), true, {Trigger(2), Trigger(3)}));
  EXPECT_EQ(q.Room({IdOf(3), IdOf(4)}), 0u) << "the total bound holds one more run, not two";
  EXPECT_FALSE(q.Admit(Event("x"), true, {Trigger(3), Trigger(4)}));
  EXPECT_TRUE(q.Admit(Event("x"), true, {Trigger(4)}));
  EXPECT_EQ(q.Size(), 6u);
}

// The triggers with waiting runs take turns; one at its running bound is passed
// over, so a flooded trigger leaves the runners to the others. An event's runs are
// made one after the other in the order given (highest priority first).
TEST(TriggerRunQueue, TriggersTakeTurnsWithinTheirRunningBound) {
  TriggerRunQueue q({.Total = 100, .WaitingPerTrigger = 10, .RunningPerTrigger = 2});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Admit(Event("flood"), true, {Trigger(1)}));
  ASSERT_TRUE(q.Admit(Event("both"), false, {Trigger(2), Trigger(3)}));
  EXPECT_EQ(q.Room({IdOf(3)}), 9u) << "the later run counts against its trigger from the start";

  std::vector<TriggerRunItem> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(*q.Take());
  const std::vector<std::string> order{IdOf(1), IdOf(2), IdOf(1)};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(taken[i].Trigger.Id.ToString(), order[i]) << i;
  EXPECT_EQ(q.Waiting(), 3u + 1u);

  // Trigger 1 runs two and trigger 3 waits for trigger 2: nothing may start.
  auto takeLater = [&q](std::optional<TriggerRunItem>& into, std::atomic<bool>& took) {
    return std::thread([&] {
      into = q.Take();
      took = true;
    });
  };
  std::optional<TriggerRunItem> next;
  std::atomic<bool> took{false};
  std::thread taker = takeLater(next, took);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(took);
  EXPECT_FALSE(q.Finish(taken[1])) << "the event has its run for trigger 3 still to make";
  taker.join();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Trigger.Id.ToString(), IdOf(3));
  EXPECT_FALSE(next->Event->Durable);
  EXPECT_TRUE(q.Finish(*next));

  took = false;
  taker = takeLater(next, took);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(took) << "trigger 1 is at its running bound";
  EXPECT_TRUE(q.Finish(taken[0]));
  taker.join();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Trigger.Id.ToString(), IdOf(1));
  EXPECT_TRUE(next->Event->Durable);
}

// Closing wakes a waiting Take, refuses new runs and lets the waiting ones go;
// runs already taken may still finish.
TEST(TriggerRunQueue, CloseStopsTheRunnersAndLetsTheWaitingRunsGo) {
  TriggerRunQueue q({.Total = 10, .WaitingPerTrigger = 10, .RunningPerTrigger = 1});
  ASSERT_TRUE(q.Admit(Event("x"), true, {Trigger(1)}));
  ASSERT_TRUE(q.Admit(Event("x"), true, {Trigger(1)}));
  TriggerRunItem running = *q.Take();
  std::optional<TriggerRunItem> blocked{running};
  std::thread taker([&] { blocked = q.Take(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  taker.join();
  EXPECT_FALSE(blocked.has_value());
  EXPECT_FALSE(q.Admit(Event("x"), true, {Trigger(2)}));
  EXPECT_EQ(q.Room({IdOf(2)}), 0u);
  EXPECT_TRUE(q.Finish(running));
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace quelta::server
