#include "pkg/db/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EmptyDbTest;

const char* kTablesSql =
    "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
    "WHERE table_schema = 'public'";

TEST(MigrationFiles, SeventeenUpAndDownScriptsInNameOrder) {
  auto files = MigrationFiles();
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 34u);
  EXPECT_EQ((*files)[0].name, "000001_init.down.sql");
  EXPECT_EQ((*files)[1].name, "000001_init.up.sql");
  EXPECT_EQ((*files)[33].name, "000017_update_webhook_output.up.sql");
  for (const auto& f : *files) EXPECT_FALSE(f.content.empty()) << f.name;
}

TEST_F(EmptyDbTest, UpFromEmptyToTargetAndDownAgain) {
  auto before = MigrateGetVersion(*pool);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->version, 0u);
  EXPECT_FALSE(before->dirty);

  ASSERT_TRUE(MigrateUp(*pool));
  auto after = MigrateGetVersion(*pool);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->version, kTargetRevision);
  EXPECT_FALSE(after->dirty);
  EXPECT_EQ(Scalar(kTablesSql),
            "event,flow,flow_active,flow_archive,link,schema_migrations,server_state,store,trigger_event,"
            "trigger_schedule,users,variables,webhook");
  // Columns added by the later migrations and the instance id of migration 12.
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE column_name IN "
                   "('tags','cleanup_at','event_retention','disable_ok_events','disable_error_events')"),
            "8");
  EXPECT_EQ(Scalar("SELECT jsonb_typeof(value) FROM server_state WHERE key = 'instance_id'"), "string");

  // At the target revision nothing happens.
  ASSERT_TRUE(MigrateUp(*pool));
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);

  auto down = MigrateDown(*pool);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(MigrateGetVersion(*pool)->version, 0u);
  EXPECT_EQ(Scalar(kTablesSql), "schema_migrations");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_extension WHERE extname = 'uuid-ossp'"), "0");

  ASSERT_TRUE(MigrateUp(*pool));
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);
}

TEST_F(EmptyDbTest, WebhookOutputsAreRewrittenBothWays) {
  ASSERT_TRUE(MigrateUp(*pool));
  ASSERT_TRUE(pool->Exec("INSERT INTO flow (name, definition) VALUES ('f', '{}')"));
  auto flow_id = Scalar("SELECT id FROM flow");
  for (const char* output : {"first", "last", "all", "none"})
    ASSERT_TRUE(pool->Exec("INSERT INTO webhook (key, flow_id, output) VALUES ($1, $2, $1)", {output, flow_id}));
  // Back to revision 16, so that migration 17 runs on these rows.
  ASSERT_TRUE(pool->Exec("UPDATE schema_migrations SET version = 16"));
  ASSERT_TRUE(MigrateUp(*pool));
  EXPECT_EQ(Scalar("SELECT string_agg(output, ',' ORDER BY key) FROM webhook"), "flow,flow,flow,none");
}

TEST_F(EmptyDbTest, FailingMigrationLeavesDirtyRevisionThatRefusesFurtherRuns) {
  // An index of the name migration 14 creates without a guard makes it fail.
  ASSERT_TRUE(pool->Exec("CREATE TABLE other (a int)"));
  ASSERT_TRUE(pool->Exec("CREATE INDEX idx_unq_prefix_key ON other (a)"));
  auto failed = MigrateUp(*pool);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, StartsWith("error during db migration up: migration 000014_store.up.sql failed"));
  auto v = MigrateGetVersion(*pool);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 14u);
  EXPECT_TRUE(v->dirty);
  // The failed migration left nothing behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'store'"), "0");

  auto again = MigrateUp(*pool);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "error during db migration up: database is dirty at revision 14: a previous migration did not finish");
  EXPECT_EQ(DirtyRevisionMessage(14),
            "database revision is currently at 14, but a previous migration failed, so automatic migrations "
            "cannot continue. Please contact us for assistance.");
}

TEST_F(EmptyDbTest, NewerRevisionIsReportedNotTouched) {
  ASSERT_TRUE(MigrateUp(*pool));
  ASSERT_TRUE(pool->Exec("UPDATE schema_migrations SET version = 18"));
  auto result = MigrateUp(*pool);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "error during db migration up: database revision 18 is newer than the latest migration 17");
  EXPECT_EQ(MigrateGetVersion(*pool)->version, 18u);
  EXPECT_THAT(NewerRevisionMessage(18), StartsWith("database is at revision 18, which is newer than target revision 17."));
}

TEST_F(EmptyDbTest, ConcurrentRunnersMigrateOneAfterTheOther) {
  Result<void> a, b;
  std::thread other([&] { a = MigrateUp(*pool); });
  b = MigrateUp(*pool);
  other.join();
  EXPECT_TRUE(a) << a.error().message;
  EXPECT_TRUE(b) << b.error().message;
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);
}

}  // namespace
}  // namespace quelta::db
