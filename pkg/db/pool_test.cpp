/*
 * Tests how connection parameters become libpq keywords, how the pool reports failures, shares and
 * replaces its connections, and how times travel between C++ and column text. Cases on EmptyDbTest
 * run statements through the fixture's `pool`, and open a second pool on the same `database`
 * through ParamsOf when they need another user or other options. The plain TEST cases need no
 * database. Refusals come back as values, so a result is asserted before it is dereferenced, and
 * Scalar checks stored state with a separate statement.
 */
#include "pkg/db/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/db/column_value.h"
#include "pkg/db/test_fixture.h"
#include "pkg/utils/log.h"

namespace quelta::db {
namespace {

using ::testing::HasSubstr;
using testing::EmptyDbTest;

TEST(ConnectionKeywords, EachValueStaysOnePairAndTimeZoneIsUtc) {
  // Blank, quote and backslash all have a meaning in a libpq connection string. Joined into one,
  // this password would end at its quote and the rest would name another database; as a separate
  // keyword value it needs no escaping.
  ConnectParams p{.host = "db.local", .port = 6543, .dbname = "q", .user = "u",
                  .password = "a b' dbname=postgres \\", .sslmode = "disable"};
  auto kv = ConnectionKeywords(p);
  std::map<std::string, std::string> m(kv.begin(), kv.end());
  EXPECT_EQ(m.at("password"), "a b' dbname=postgres \\");
  EXPECT_EQ(m.at("dbname"), "q");
  EXPECT_EQ(m.at("port"), "6543");
  // Session settings sent at connect time fix the form in which the server writes times, whatever
  // its own configuration says.
  EXPECT_EQ(m.at("options"), "-c TimeZone=UTC -c DateStyle=ISO");
  // An empty password is left to libpq's own sources instead of sent as ''.
  p.password.clear();
  // The pairs were built from the earlier state of `p`, so they must be built again to see the
  // cleared password.
  kv = ConnectionKeywords(p);
  EXPECT_EQ(std::count_if(kv.begin(), kv.end(), [](auto& e) { return e.first == "password"; }), 0);
}

TEST_F(EmptyDbTest, PasswordWithBlankAndQuoteCannotInjectOptions) {
  // A role whose password holds a blank and a quote; the cluster trusts local
  // connections, so what matters is that the text arrives as one value and does
  // not switch the database.
  ASSERT_TRUE(pool->Exec("CREATE ROLE \"odd role\" LOGIN PASSWORD 'it''s a secret'"));
  ASSERT_TRUE(pool->Exec("GRANT ALL ON DATABASE \"" + database->name() + "\" TO \"odd role\""));
  auto params = testing::ParamsOf(*database);
  params.user = "odd role";
  // Differs from the role's password, which trust authentication does not check. If it were pasted
  // into a quoted connection string, its quote would close the value and the tail would select the
  // database postgres.
  params.password = "it's a secret' dbname='postgres";
  auto other = Pool::Open(params);
  ASSERT_TRUE(other) << other.error().message;
  auto rows = (*other)->Query(
      "SELECT current_database(), current_user, current_setting('TimeZone'), current_setting('DateStyle')");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->values[0][0], database->name());
  EXPECT_EQ(rows->values[0][1], "odd role");
  EXPECT_EQ(rows->values[0][2], "UTC");
  EXPECT_EQ(rows->values[0][3]->substr(0, 3), "ISO");
  other->reset();
  // Roles belong to the cluster, so this one would outlive the test database. DROP OWNED comes
  // first because it also revokes the grant made above, and Postgres refuses to drop a role that
  // still holds privileges.
  pool->Exec("DROP OWNED BY \"odd role\"");
  pool->Exec("DROP ROLE \"odd role\"");
}

TEST(PoolOpen, UnreachableServerIsAnErrorValue) {
  // Port 1 on the loopback address is expected to have no listener, so the attempt ends in a
  // refused connection without waiting on a network.
  ConnectParams p{.host = "127.0.0.1", .port = 1, .dbname = "x", .user = "x", .password = "x", .sslmode = "disable"};
  auto pool = Pool::Open(p);
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message, HasSubstr("127.0.0.1"));
  EXPECT_EQ(pool.error().code, ErrorCode::kUnavailable);
}

TEST_F(EmptyDbTest, RefusedStatementsAreErrorsWithTheDatabaseText) {
  // Postgres names the constraint itself from table, column and suffix, which gives the t_k_key
  // expected in the message below.
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (k text UNIQUE)"));
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES ($1)", {"a"}));
  auto dup = pool->Exec("INSERT INTO t VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate key value violates unique constraint \"t_k_key\" (SQLSTATE 23505)");
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  auto bad = pool->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("missing_table"));
  EXPECT_EQ(bad.error().code, ErrorCode::kInternal);
  // The statement is sound but the parameter's text cannot be read as a uuid, so this is kInvalid,
  // where the missing table above is kInternal.
  auto uuid = pool->Query("SELECT $1::uuid", {"not-a-uuid"});
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().code, ErrorCode::kInvalid);
  // A connection that breaks under a statement is unavailable, not refused.
  auto broken = pool->Transaction([](Handle& tx) -> Result<void> {
    // The backend ends its own process, so the connection breaks inside an open transaction and
    // the error has to come out through Transaction with its code intact.
    auto killed = tx.Query("SELECT pg_terminate_backend(pg_backend_pid())");
    if (!killed) return std::unexpected(killed.error());
    return {};
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::kUnavailable) << broken.error().message;
  // The pool still works after the failures.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
}

TEST_F(EmptyDbTest, ServerNoticesGoToTheDebugLog) {
  log::Capture capture;
  const auto level = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  // Dropping an absent table with IF EXISTS succeeds, yet the server sends a notice: an easy way
  // to provoke one.
  ASSERT_TRUE(pool->Exec("DROP TABLE IF EXISTS never_there"));
  EXPECT_THAT(capture.Text(), HasSubstr("DBG [db] notice notice=\"NOTICE:  table \\\"never_there\\\" does not exist, skipping\""));
  // A pool with its notices silenced writes nothing.
  PoolOptions silent;
  silent.log_notices = false;
  auto quiet = Pool::Open(testing::ParamsOf(*database), silent);
  ASSERT_TRUE(quiet);
  // Taken after the second pool is open, so that only output of the statement below can make the
  // texts differ.
  const auto before = capture.Text();
  ASSERT_TRUE((*quiet)->Exec("DROP TABLE IF EXISTS never_there"));
  // Restored after the quiet statement has run. Any earlier, the level could suppress the notice
  // and the test would pass whatever log_notices does.
  log::SetLevel(level);
  EXPECT_EQ(capture.Text(), before);
}

TEST_F(EmptyDbTest, ParametersCarryNullAndQuotesVerbatim) {
  // `$2` and `--` inside the text would be read as SQL if values were pasted into the statement.
  // std::nullopt arrives as SQL null, hence "t", the server's text for true.
  auto rows = pool->Query("SELECT $1::text, $2::text IS NULL", {"it's \"q\" $2 --", std::nullopt});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->values[0][0], "it's \"q\" $2 --");
  EXPECT_EQ(rows->values[0][1], "t");
}

TEST_F(EmptyDbTest, TransactionCommitsOnSuccessAndRollsBackOnError) {
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (k text)"));
  auto ok = pool->Transaction([](Handle& tx) -> Result<void> {
    if (auto n = tx.Exec("INSERT INTO t VALUES ('kept')"); !n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_TRUE(ok);
  auto failed = pool->Transaction([](Handle& tx) -> Result<void> {
    if (auto n = tx.Exec("INSERT INTO t VALUES ('dropped')"); !n) return std::unexpected(n.error());
    // The insert has succeeded by now; the returned error alone makes Transaction roll it back,
    // and the caller gets that error unchanged.
    return Fail("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "changed my mind");
  EXPECT_EQ(Scalar("SELECT string_agg(k, ',') FROM t"), "kept");
}

TEST_F(EmptyDbTest, ManyThreadsShareFewConnections) {
  PoolOptions options;
  options.max_connections = 3;
  auto small = Pool::Open(testing::ParamsOf(*database), options);
  ASSERT_TRUE(small);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 24 threads with 10 queries each give the 240 expected below. With 3 connections the other
  // threads have to wait rather than fail, and the short pg_sleep keeps connections busy long
  // enough for that to happen.
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (auto r = (*small)->Query("SELECT pg_sleep(0.001), $1::int", {std::to_string(i)}); r) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 240);
  EXPECT_LE((*small)->OpenConnections(), 3u);
}

TEST_F(EmptyDbTest, BrokenConnectionIsDroppedAndReplaced) {
  PoolOptions options;
  // With a single connection the next statement must meet the one that was killed; a larger pool
  // could hide it behind a healthy connection.
  options.max_connections = 1;
  auto one = Pool::Open(testing::ParamsOf(*database), options);
  ASSERT_TRUE(one);
  auto pid = (*one)->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  // Sent through the fixture's pool, because the victim has to be ended from another connection.
  ASSERT_TRUE(pool->Query("SELECT pg_terminate_backend($1::int)", {pid->values[0][0]}));
  // The first statement on the killed connection fails or is retried; afterwards
  // the pool serves statements again.
  (void)(*one)->Query("SELECT 1");
  auto again = (*one)->Query("SELECT 2");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->values[0][0], "2");
}

TEST_F(EmptyDbTest, TimesRoundTripAsUtcWithAndWithoutZone) {
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (a timestamptz, b timestamp)"));
  const auto t = utils::TimePoint{std::chrono::microseconds(1700000000123456)};
  // Postgres ignores an offset in text meant for a timestamp without zone, so `b` keeps the UTC
  // clock reading. The third selected column has the server confirm that both hold the same
  // instant.
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES ($1, $2)", {FormatColumnTime(t), FormatColumnTime(t)}));
  auto rows = pool->Query("SELECT a, b, b = (a AT TIME ZONE 'UTC') FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(ParseColumnTime(*rows->values[0][0]).value(), t);
  EXPECT_EQ(ParseColumnTime(*rows->values[0][1]).value(), t);
  EXPECT_EQ(rows->values[0][2], "t");
}

TEST(ColumnTime, ReadsTheFormsPostgresWrites) {
  using namespace std::chrono;
  const auto base = utils::TimePoint{sys_days{2024y / 3 / 1} + 10h + 15min + 30s};
  // A text without offset counts as UTC. Otherwise the offset is subtracted: 12:15:30+02 and
  // 05:45:30-04:30 both give 10:15:30.
  struct Case {
    const char* text;
    utils::TimePoint want;
  } cases[] = {
      {"2024-03-01 10:15:30+00", base},
      {"2024-03-01 10:15:30.5+00", base + 500ms},
      {"2024-03-01 10:15:30.000001", base + 1us},
      {"2024-03-01 12:15:30+02", base},
      {"2024-03-01 05:45:30-04:30", base},
  };
  for (const auto& c : cases) {
    auto got = ParseColumnTime(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // `infinity` is a valid Postgres timestamp but has no time point here, February 2024 ends on the
  // 29th, and the last text lacks its seconds.
  for (const char* bad : {"", "infinity", "2024-02-30 00:00:00", "2024-03-01 10:15"})
    EXPECT_FALSE(ParseColumnTime(bad)) << bad;
  // Every digit in place, before the epoch too, to both ends of the time points' range.
  struct Formatted {
    utils::TimePoint at;
    const char* text;
  } formatted[] = {
      {base + 1500us, "2024-03-01 10:15:30.001500+00"},
      {utils::TimePoint{}, "1970-01-01 00:00:00.000000+00"},
      {utils::TimePoint{} - 1us, "1969-12-31 23:59:59.999999+00"},
      {utils::TimePoint::min(), "1677-09-21 00:12:43.145224+00"},
      {utils::TimePoint::max(), "2262-04-11 23:47:16.854775+00"},
  };
  // Digits below a microsecond round down, also before the epoch: the minimum lies at 43.145224192
  // seconds and prints .145224, where cutting the negative count toward zero would give .145225.
  for (const auto& f : formatted) EXPECT_EQ(FormatColumnTime(f.at), f.text);
}

}  // namespace
}  // namespace quelta::db
