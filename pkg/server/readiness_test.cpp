// Readiness: started, not shutting down, and a database that answered its last check.

#include "pkg/server/runtime/readiness.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/db/test_fixture.h"

namespace quelta::server {
namespace {

class ReadinessTest : public db::testing::DbTest {};

TEST_F(ReadinessTest, ReadyOnlyWhenStartedNotStoppingAndTheDatabaseAnswers) {
  utils::Signal started;
  std::atomic<bool> stopping{false};
  Readiness ready(started, stopping, pool);
  EXPECT_FALSE(ready.Ready()) << "before the start";
  started.Raise();
  EXPECT_TRUE(ready.Ready());
  stopping = true;
  EXPECT_FALSE(ready.Ready()) << "during shutdown";

  std::atomic<bool> running{false};
  Readiness no_database(started, running, nullptr);
  EXPECT_FALSE(no_database.Ready());
}

// Within the check interval the last result stands, whatever happened to the
// database meanwhile: a lost connection is noticed by the next check, not by
// every call, and the check after that finds the database again.
TEST_F(ReadinessTest, TheCheckIsCachedForItsInterval) {
  utils::Signal started;
  started.Raise();
  std::atomic<bool> stopping{false};
  Readiness ready(started, stopping, pool);
  ASSERT_TRUE(ready.Ready());

  auto other = db::Pool::Open(db::testing::ParamsOf(*database));
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ready.Ready()) << "call " << i << " went to the database";

  std::this_thread::sleep_for(Readiness::kCheckInterval + std::chrono::milliseconds(50));
  EXPECT_FALSE(ready.Ready()) << "the check on the lost connection";
  std::this_thread::sleep_for(Readiness::kCheckInterval + std::chrono::milliseconds(50));
  EXPECT_TRUE(ready.Ready()) << "a new connection";
}

}  // namespace
}  // namespace quelta::server
