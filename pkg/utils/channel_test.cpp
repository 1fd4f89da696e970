/*
 * Checks the queue's order, limits, hand-off, closing and stopping. Calls that may block run
 * through std::async, and each expected result holds whether that thread blocks first or arrives
 * late. The futures are declared after their channel, so they are destroyed, and their threads
 * joined, while the channel still exists.
 */
#include "pkg/utils/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace quelta::utils {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedQueueDropsWhatDoesNotFitAndKeepsOrder) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), "a");
  // Taking "a" freed one of the two places; the refused "c" was dropped and does not turn up
  // later.
  EXPECT_TRUE(ch.TrySend("d"));
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.Receive(), "d");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
}

TEST(Channel, HandOffPassesOnlyToAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "nobody is waiting";
  auto received = std::async(std::launch::async, [&] { return ch.ReceiveFor(10s); });
  bool sent = false;
  // The receiver's thread may not be waiting yet, so the hand-off is retried, yielding between
  // tries, up to a fixed number of times.
  for (int i = 0; i < 100000 && !sent; ++i) {
    sent = ch.TrySend(2);
    if (!sent) std::this_thread::yield();
  }
  ASSERT_TRUE(sent);
  // Either the receiver still counts as waiting with one value queued (1 > 1 is false), or it has
  // left with that value (0 > 0 is false), so there is no room both ways.
  EXPECT_FALSE(ch.TrySend(3)) << "the one waiting receiver is taken";
  EXPECT_EQ(received.get(), 2);
  EXPECT_EQ(ch.Size(), 0u);

  // A waiting sender goes ahead when a receiver comes.
  auto sender = std::async(std::launch::async, [&] { return ch.Send(4); });
  EXPECT_EQ(ch.ReceiveFor(10s), 4);
  EXPECT_TRUE(sender.get());
}

TEST(Channel, SendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto sender = std::async(std::launch::async, [&] { return ch.Send(2); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.ReceiveFor(10s), 2);
  EXPECT_TRUE(sender.get());
}

TEST(Channel, SendForWaitsForRoomUntilItsTimeout) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.SendFor(2, 5ms)) << "no room came";
  auto sender = std::async(std::launch::async, [&] { return ch.SendFor(3, 10s); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.ReceiveFor(10s), 3);
  EXPECT_TRUE(sender.get());
  // Fills the only place again, so that the next SendFor finds no room.
  ASSERT_TRUE(ch.TrySend(4));
  auto closed = std::async(std::launch::async, [&] { return ch.SendFor(5, 10s); });
  ch.Close();
  EXPECT_FALSE(closed.get());
}

TEST(Channel, CloseDrainsThenEndsEveryWaiter) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  auto blocked_sender = std::async(std::launch::async, [&] { return ch.Send(3); });
  // The queue is full, so the sender of 3 has no way in; 1 and 2 stay queued for the receivers
  // below.
  ch.Close();
  EXPECT_FALSE(blocked_sender.get());
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);

  Channel<int> empty(0);
  auto blocked_receiver = std::async(std::launch::async, [&] { return empty.Receive(); });
  empty.Close();
  EXPECT_EQ(blocked_receiver.get(), std::nullopt);
}

TEST(Channel, ReceiveEndsWhenStopIsRequested) {
  Channel<int> ch(1);
  std::stop_source stop;
  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(receiver.get(), std::nullopt);
  // The token stays stopped, but a receiver looks at it only when the queue is empty.
  ASSERT_TRUE(ch.TrySend(7));
  EXPECT_EQ(ch.Receive(stop.get_token()), 7) << "a queued value is still taken";
}

}  // namespace
}  // namespace quelta::utils
