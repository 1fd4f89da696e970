/*
 * Runs the migrations against a live PostgreSQL database and checks what they leave there. The
 * usual path is MigrateUp, then a hand edit of `schema_migrations` or a blocking object to stage
 * an odd state, then another run whose result, revision and tables are compared. Lowering the
 * recorded revision is how a test makes late migrations pending again, since the runner goes by
 * that row and not by the tables it finds. `pool` and `Scalar` come from the fixture.
 */
#include "pkg/db/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EmptyDbTest;

// Gives the table names as one sorted string, so a single comparison catches a missing table as
// well as an unexpected one.
const char* kTablesSql =
    "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
    "WHERE table_schema = 'public'";

TEST(MigrationFiles, EveryUpAndDownScriptInNameOrder) {
  auto files = MigrationFiles();
  // The streamed text is evaluated only when the check fails, so error() is not touched on a good
  // result.
  ASSERT_TRUE(files) << files.error().message;
  // 21 migrations with a down and an up script each make 42 files.
  ASSERT_EQ(files->size(), 42u);
  EXPECT_EQ((*files)[0].name, "000001_init.down.sql");
  EXPECT_EQ((*files)[1].name, "000001_init.up.sql");
  // With down before up, the up script of migration n sits at index 2n - 1: 2 * 17 - 1 = 33 here,
  // and 41 for migration 21.
  EXPECT_EQ((*files)[33].name, "000017_update_webhook_output.up.sql");
  EXPECT_EQ((*files)[35].name, "000018_event_trigger_runs.up.sql");
  EXPECT_EQ((*files)[37].name, "000019_run_history.up.sql");
  EXPECT_EQ((*files)[39].name, "000020_run_history_text.up.sql");
  EXPECT_EQ((*files)[41].name, "000021_run_history_ascending.up.sql");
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
  // The list includes `schema_migrations`, the runner's own table, beside those the scripts
  // create.
  EXPECT_EQ(Scalar(kTablesSql),
            "event,flow,flow_active,flow_archive,link,run_history,schema_migrations,server_state,store,trigger_event,"
            "trigger_schedule,users,variables,webhook");
  // Columns added by the later migrations and the instance id of migration 12.
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE column_name IN "
                   "('tags','cleanup_at','event_retention','disable_ok_events','disable_error_events')"),
            "8");
  // Checks only that the id is stored as a JSON string, whatever its value.
  EXPECT_EQ(Scalar("SELECT jsonb_typeof(value) FROM server_state WHERE key = 'instance_id'"), "string");

  // At the target revision nothing happens.
  ASSERT_TRUE(MigrateUp(*pool));
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);

  auto down = MigrateDown(*pool);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(MigrateGetVersion(*pool)->version, 0u);
  // The runner's table outlives the down migrations.
  EXPECT_EQ(Scalar(kTablesSql), "schema_migrations");
  // An extension is no table, so the list above would not show one left behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_extension WHERE extname = 'uuid-ossp'"), "0");

  // Going up once more shows that the down scripts left nothing that the up scripts collide with.
  ASSERT_TRUE(MigrateUp(*pool));
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);
}

TEST_F(EmptyDbTest, WebhookOutputsAreRewrittenBothWays) {
  ASSERT_TRUE(MigrateUp(*pool));
  ASSERT_TRUE(pool->Exec("INSERT INTO flow (name, definition) VALUES ('f', '{}')"));
  auto flow_id = Scalar("SELECT id FROM flow");
  // $1 fills both key and output, so each row's key still tells its old output after the rewrite.
  for (const char* output : {"first", "last", "all", "none"})
    ASSERT_TRUE(pool->Exec("INSERT INTO webhook (key, flow_id, output) VALUES ($1, $2, $1)", {output, flow_id}));
  // Back to revision 16, so that migration 17 runs on these rows.
  ASSERT_TRUE(pool->Exec("UPDATE schema_migrations SET version = 16"));
  // Migrations 17 to 21 run a second time here, over a schema that already has their changes, so
  // their up scripts must bear being repeated for this test to pass.
  ASSERT_TRUE(MigrateUp(*pool));
  // Ordered by key the rows are all, first, last, none: the first three become "flow" and "none"
  // stays.
  EXPECT_EQ(Scalar("SELECT string_agg(output, ',' ORDER BY key) FROM webhook"), "flow,flow,flow,none");
}

TEST_F(EmptyDbTest, FailingMigrationLeavesThePreviousRevisionAndRunsAgainNextTime) {
  // An index of the name migration 14 creates without a guard makes it fail.
  ASSERT_TRUE(pool->Exec("CREATE TABLE other (a int)"));
  // PostgreSQL keeps index names unique within a schema, not within a table, so an index on an
  // unrelated table is enough to collide.
  ASSERT_TRUE(pool->Exec("CREATE INDEX idx_unq_prefix_key ON other (a)"));
  const std::string failure =
      "error during db migration up: migration 000014_store.up.sql failed: relation \"idx_unq_prefix_key\" already "
      "exists (SQLSTATE 42P07)";
  // The second round shows that the first failure left nothing that changes the next run: it stops
  // at the same migration with the same text.
  for (int run = 0; run < 2; ++run) {
    auto failed = MigrateUp(*pool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, failure);
    auto v = MigrateGetVersion(*pool);
    ASSERT_TRUE(v);
    // Migrations 1 to 13 were committed one by one before 14 failed, so they stay.
    EXPECT_EQ(v->version, 13u);
    EXPECT_FALSE(v->dirty);
    // The failed migration left nothing behind.
    EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'store'"), "0");
  }
  // Dropping the table drops its index too, which clears the way for migration 14.
  ASSERT_TRUE(pool->Exec("DROP TABLE other"));
  ASSERT_TRUE(MigrateUp(*pool));
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);
}

TEST_F(EmptyDbTest, DirtyRevisionRefusesFurtherRuns) {
  // This runner never leaves a dirty flag behind; one set otherwise is respected.
  ASSERT_TRUE(MigrateUp(*pool));
  // Only the row changes; the tables stay as migration 21 left them. Without the flag, 14 would
  // simply mean that 15 is next.
  ASSERT_TRUE(pool->Exec("UPDATE schema_migrations SET version = 14, dirty = true"));
  auto again = MigrateUp(*pool);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "error during db migration up: database is dirty at revision 14: a previous migration did not finish");
  EXPECT_EQ(DirtyRevisionMessage(14),
            "database revision is currently at 14, but a previous migration failed, so automatic migrations "
            "cannot continue. Please contact us for assistance.");
}

// A runner whose connection is cut while a migration runs (a crash or a killed
// process looks the same to the database) leaves the revision before it, not a
// dirty one, and the next run simply goes on.
TEST_F(EmptyDbTest, ConnectionLostMidMigrationLeavesLastCompletedRevision) {
  ASSERT_TRUE(MigrateUp(*pool));
  ASSERT_TRUE(pool->Exec("UPDATE schema_migrations SET version = 16"));

  // Another session holds the table migration 17 rewrites, so that migration waits.
  std::promise<void> locked, release;
  // The holder, the runner and the polling below each need a connection at the same time, so the
  // pool must allow at least three.
  std::thread holder([&] {
    auto ok = pool->Transaction([&](Handle& tx) -> Result<void> {
      // This mode conflicts with every other table lock and lasts until the transaction ends, so
      // the lambda must not return before `release` is set.
      if (auto n = tx.Exec("LOCK TABLE webhook IN ACCESS EXCLUSIVE MODE"); !n) return std::unexpected(n.error());
      locked.set_value();
      release.get_future().wait();
      return {};
    });
    EXPECT_TRUE(ok) << ok.error().message;
  });
  // The runner starts only once the lock is held; otherwise migration 17 could finish before
  // anything blocked it.
  locked.get_future().wait();
  Result<void> interrupted;
  std::thread runner([&] { interrupted = MigrateUp(*pool); });

  std::string waiting;
  // Polls for up to about five seconds (500 rounds of 10 ms). The filter finds the runner's
  // backend: the holder's last statement is LOCK TABLE, and the polling query itself starts with
  // SELECT.
  for (int i = 0; i < 500 && waiting.empty(); ++i) {
    auto rows = pool->Query(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
        "AND query LIKE 'UPDATE webhook%'");
    ASSERT_TRUE(rows) << rows.error().message;
    if (!rows->empty()) waiting = rows->values[0][0].value_or("");
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(waiting.empty()) << "migration 17 never waited for the lock";
  // Ending the backend makes the server roll back its open transaction and drop its session locks.
  ASSERT_TRUE(pool->Exec("SELECT pg_terminate_backend($1)", {waiting}));
  // The runner is joined while the table is still locked. Releasing the lock first could let the
  // migration finish, and nothing would have been interrupted.
  runner.join();
  release.set_value();
  holder.join();
  // `interrupted` is written by the runner's thread, so it is read only after the join.
  EXPECT_FALSE(interrupted);

  auto v = MigrateGetVersion(*pool);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->version, 16u);
  EXPECT_FALSE(v->dirty);
  auto resumed = MigrateUp(*pool);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(MigrateGetVersion(*pool)->version, kTargetRevision);
}

TEST_F(EmptyDbTest, NewerRevisionIsReportedNotTouched) {
  ASSERT_TRUE(MigrateUp(*pool));
  // 22 is the lowest number that counts as newer than the target, 21.
  ASSERT_TRUE(pool->Exec("UPDATE schema_migrations SET version = 22"));
  auto result = MigrateUp(*pool);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "error during db migration up: database revision 22 is newer than the latest migration 21");
  EXPECT_EQ(MigrateGetVersion(*pool)->version, 22u);
  EXPECT_THAT(NewerRevisionMessage(22), StartsWith("database is at revision 22, which is newer than target revision 21."));
}

// Both runners start from an empty database. The one that gets the lock second finds nothing
// pending, which counts as success, so both results must be good.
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
