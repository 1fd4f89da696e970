// Failed log-ins by user name and address: when a pair is locked, for how long,
// what unlocks it, and that the table stays bounded.

#include "pkg/server/services/login_throttle.h"

#include <gtest/gtest.h>

namespace quelta::server {
namespace {

using namespace std::chrono_literals;

const utils::TimePoint kStart = utils::TimePoint(std::chrono::hours(24 * 365 * 50));

void Fail(LoginThrottle& t, int times, utils::TimePoint at, std::string_view user = "ann",
          std::string_view ip = "192.0.2.1") {
  for (int i = 0; i < times; ++i) t.Failed(user, ip, at);
}

TEST(LoginThrottleTest, LocksAfterFiveFailuresAndBacksOffUpToTheWindow) {
  LoginThrottle t;
  Fail(t, 4, kStart);
  EXPECT_FALSE(t.Locked("ann", "192.0.2.1", kStart));
  Fail(t, 1, kStart);
  EXPECT_EQ(t.Locked("ann", "192.0.2.1", kStart), 60s);
  EXPECT_EQ(t.Locked("ann", "192.0.2.1", kStart + 59500ms), 1s);  // rounded up
  // Each failure after a lock has run out locks twice as long, up to 15 minutes.
  utils::TimePoint now = kStart;
  for (auto lock : {60s, 120s, 240s, 480s, 900s, 900s}) {
    EXPECT_EQ(t.Locked("ann", "192.0.2.1", now), lock);
    now += lock;
    EXPECT_FALSE(t.Locked("ann", "192.0.2.1", now));
    Fail(t, 1, now);
  }
  // Neither another address nor another user name is locked by it.
  EXPECT_FALSE(t.Locked("ann", "192.0.2.2", now));
  EXPECT_FALSE(t.Locked("bob", "192.0.2.1", now));
  EXPECT_FALSE(t.Locked("ann\n192.0.2.1", "", now));
}

TEST(LoginThrottleTest, SuccessAndQuietTimeForgetFailures) {
  LoginThrottle t;
  Fail(t, 4, kStart);
  t.Succeeded("ann", "192.0.2.1");
  Fail(t, 4, kStart);
  EXPECT_FALSE(t.Locked("ann", "192.0.2.1", kStart)) << "the success started the count again";

  // Failures 15 minutes apart are not counted together...
  Fail(t, 1, kStart + 15min);
  EXPECT_FALSE(t.Locked("ann", "192.0.2.1", kStart + 15min));
  // ...but ones closer are.
  Fail(t, 3, kStart + 20min);
  Fail(t, 1, kStart + 29min);
  EXPECT_EQ(t.Locked("ann", "192.0.2.1", kStart + 29min), 60s);
  // After the lock, the quiet time counts from its end.
  Fail(t, 1, kStart + 30min + 14min);
  EXPECT_EQ(t.Locked("ann", "192.0.2.1", kStart + 44min), 120s);
}

TEST(LoginThrottleTest, DropsThePairWhoseLastFailureIsOldest) {
  LoginThrottle t({.capacity = 2});
  Fail(t, 5, kStart, "ann");
  Fail(t, 5, kStart + 1s, "bob");
  Fail(t, 1, kStart + 2s, "ann");  // ann's last failure is now the newer one
  Fail(t, 1, kStart + 3s, "cy");
  EXPECT_TRUE(t.Locked("ann", "192.0.2.1", kStart + 3s));
  EXPECT_FALSE(t.Locked("bob", "192.0.2.1", kStart + 3s));
  // A long user name is keyed by its first bytes: the table holds no more of it.
  std::string long_name(1 << 20, 'n');
  Fail(t, 5, kStart + 4s, long_name);
  EXPECT_TRUE(t.Locked(long_name + "x", "192.0.2.1", kStart + 4s));
}

}  // namespace
}  // namespace quelta::server
