/*
 * Runs sessions against a real PostgreSQL database without migrations, opening them from the
 * fixture's pool. Notices sent through the pool must reach a listening session, an advisory lock
 * must end with its session, and a terminated session must report its loss and stay lost. Notices
 * and losses arrive in their own time, so the tests call Wait repeatedly in short steps.
 */
#include "pkg/db/session.h"

#include <gtest/gtest.h>

#include "pkg/db/pool.h"
#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

using namespace std::chrono_literals;
using testing::EmptyDbTest;

// Waits up to two seconds for `count` notices.
std::vector<Notice> Receive(Session& s, size_t count) {
  std::vector<Notice> got;
  for (int i = 0; i < 20 && got.size() < count; ++i) {
    auto more = s.Wait(100ms);
    EXPECT_TRUE(more) << more.error().message;
    if (!more) break;
    // One Wait may bring only some of the notices, so they are gathered over several calls in
    // order of arrival.
    got.insert(got.end(), more->begin(), more->end());
  }
  return got;
}

TEST_F(EmptyDbTest, NoticesArriveAsSentOnTheChannelListenedTo) {
  auto listener = pool->OpenSession();
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_TRUE((*listener)->Listen("odd \"channel\""));
  // Payloads are bound parameters: quotes, a semicolon and non-ASCII text arrive whole.
  const std::vector<std::string> payloads = {"k\n__flow::1", "it's; DROP TABLE x --", "ü"};
  for (const auto& p : payloads) ASSERT_TRUE(Notify(*pool, "odd \"channel\"", p));
  // Sent last, so a session that wrongly received it would show it in the count or in the extra
  // Wait below.
  ASSERT_TRUE(Notify(*pool, "other", "not for us"));
  auto got = Receive(**listener, payloads.size());
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(got[i].channel, "odd \"channel\"");
    EXPECT_EQ(got[i].payload, payloads[i]);
  }
  // Nothing more: the time runs out with no notice and no error.
  auto none = (*listener)->Wait(50ms);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EmptyDbTest, SessionLockIsFreedWhenItsSessionEnds) {
  auto first = pool->OpenSession();
  auto second = pool->OpenSession();
  ASSERT_TRUE(first && second);
  auto tryLock = [](Session& s) {
    // The "try" form answers "f" at once when another session holds the lock, where
    // pg_advisory_lock would block the test.
    auto rows = s.Query("SELECT pg_try_advisory_lock($1)", {"4242"});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows && rows->values[0][0] == "t";
  };
  EXPECT_TRUE(tryLock(**first));
  EXPECT_FALSE(tryLock(**second));
  // Destroying the session closes its connection, and the server then frees the lock.
  first->reset();
  EXPECT_TRUE(tryLock(**second));
}

TEST_F(EmptyDbTest, ATerminatedSessionReportsItselfLost) {
  auto s = pool->OpenSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Listen("c"));
  auto pid = (*s)->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(pool->Query("SELECT pg_terminate_backend($1::int)", {pid->values[0][0]}));
  Result<std::vector<Notice>> waited;
  // The termination may take a moment to reach the socket; until then Wait succeeds with an empty
  // list.
  for (int i = 0; i < 20; ++i) {
    waited = (*s)->Wait(100ms);
    if (!waited) break;
  }
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, ErrorCode::kUnavailable);
  EXPECT_TRUE((*s)->Broken());
  // Fails on the flag that Wait has set, without reaching the server.
  auto after = (*s)->Query("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, ErrorCode::kUnavailable);
}

}  // namespace
}  // namespace quelta::db
