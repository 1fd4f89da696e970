// The key-value store rows and the server-state values with the instance id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/db/schema_server_state.h"
#include "pkg/db/schema_store.h"
#include "pkg/db/stamp.h"
#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using StoreTest = testing::DbTest;
using StateTest = testing::DbTest;

TEST_F(StoreTest, UpsertKeepsTheCreatorAndReplacesTheRest) {
  const Uuid first = Uuid::NewV4(), second = Uuid::NewV4();
  ASSERT_EQ(StoreUpsert(*pool, "app", "k", R"({"n": 1})", std::nullopt, first).value(), 1);
  auto before = StoreGetLive(*pool, "app", "k");
  ASSERT_TRUE(before);
  // Now() is cut to microseconds, so the stored time can be compared for equality below; a finer
  // clock value would lose digits in the database.
  const auto expiry = Now() + hours(1);
  ASSERT_EQ(StoreUpsert(*pool, "app", "k", R"([1,2])", expiry, second).value(), 1);
  auto after = StoreGetLive(*pool, "app", "k");
  ASSERT_TRUE(after) << after.error().message;
  // The same id and a single row at the end show that the second write changed the row in place.
  EXPECT_EQ(after->Id, before->Id);
  EXPECT_EQ(after->Val.text, "[1, 2]");  // the database's normalised form
  EXPECT_EQ(after->CreatedFlowId, first);
  EXPECT_EQ(after->UpdatedFlowId, second);
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  // Not strictly greater, as both writes may carry the same time.
  EXPECT_GE(after->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(after->ExpiresAt, expiry);
  EXPECT_EQ(Scalar("SELECT count(*) FROM store"), "1");

  auto bad = StoreUpsert(*pool, "app", "j", "{not json", std::nullopt, first);
  EXPECT_FALSE(bad);
}

TEST_F(StoreTest, ExpiredItemsReadAsMissingUntilTheCleanUpDeletesThem) {
  const Uuid flow = Uuid::NewV4();
  // An expiry already in the past is accepted and the row is stored; it is the reads that hide it.
  ASSERT_TRUE(StoreUpsert(*pool, "app", "old", "1", Now() - seconds(1), flow));
  ASSERT_TRUE(StoreUpsert(*pool, "app", "c", "2", Now() + hours(1), flow));
  ASSERT_TRUE(StoreUpsert(*pool, "app", "a", "3", std::nullopt, flow));
  ASSERT_TRUE(StoreUpsert(*pool, "app", "b", "4", std::nullopt, flow));
  ASSERT_TRUE(StoreUpsert(*pool, "other", "z", "5", std::nullopt, flow));
  ASSERT_TRUE(StoreUpsert(*pool, "__web", "s", "6", std::nullopt, flow));

  auto expired = StoreGetLive(*pool, "app", "old");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsNotFound(expired.error()));
  // Written in the order c, a, b and listed by key. "old" is missing because it has expired, "z"
  // because it belongs to "other".
  EXPECT_THAT(StoreKeysLive(*pool, "app", 10).value(), ElementsAre("a", "b", "c"));
  // The limit cuts the sorted list, so the first two keys by name remain.
  EXPECT_THAT(StoreKeysLive(*pool, "app", 2).value(), ElementsAre("a", "b"));
  EXPECT_TRUE(StoreKeysLive(*pool, "__web", 10).value().empty());
  EXPECT_TRUE(StoreGetLive(*pool, "__web", "s"));  // reserved prefixes are only left out of listings

  // Only "old" has passed its time: "c" expires in an hour and the other rows have no expiry.
  EXPECT_EQ(DeleteExpiredStoreItems(*pool).value(), 1);
  EXPECT_EQ(StoreDelete(*pool, "app", "a").value(), 1);
  // Deleting a missing item is no error; it just counts zero rows.
  EXPECT_EQ(StoreDelete(*pool, "app", "a").value(), 0);
  // Six rows were written; without "old" and "a", the rows c, b, z and s remain.
  EXPECT_EQ(Scalar("SELECT count(*) FROM store"), "4");
}

TEST_F(StateTest, InstanceIdFromTheMigrationIsLoadedAndKept) {
  // The operator #>> with an empty path gives the JSON string as plain text, without its quotes,
  // so it compares directly with the id.
  const std::string stored = Scalar("SELECT value #>> '{}' FROM server_state WHERE key = 'instance_id'");
  auto id = GetStateInstanceId(pool.get());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, stored);
  EXPECT_EQ(GetStateInstanceId(pool.get()).value(), stored);
}

TEST_F(StateTest, UnusableInstanceIdsAreReplacedOnceOthersRefused) {
  struct Case {
    const char* what;
    const char* sql;
    bool replaced;
  } cases[] = {
      {"row missing", "DELETE FROM server_state", true},
      {"JSON null", "UPDATE server_state SET value = 'null'", true},
      {"SQL null", "UPDATE server_state SET value = NULL", true},
      {"empty text", "UPDATE server_state SET value = '\"\"'", true},
      {"no UUID", "UPDATE server_state SET value = '\"host-1\"'", true},
      {"upper-case UUID", "UPDATE server_state SET value = '\"6BA7B810-9DAD-41D1-80B4-00C04FD430C8\"'", false},
  };
  for (const auto& c : cases) {
    // The cases share one database and build on each other: the UPDATE of the second case finds a
    // row only because the call in the first case put one back.
    ASSERT_TRUE(pool->Exec(c.sql)) << c.what;
    const std::string before = Scalar("SELECT coalesce(value #>> '{}', '<none>') FROM server_state");
    auto id = GetStateInstanceId(pool.get());
    ASSERT_TRUE(id) << c.what << ": " << id.error().message;
    EXPECT_TRUE(IsUuid(*id)) << c.what;
    // For the upper-case UUID this also shows that the id comes back as stored, not turned into
    // lower case.
    EXPECT_EQ(*id != before, c.replaced) << c.what;
    // Once replaced, the new id is what the next call loads.
    EXPECT_EQ(GetStateInstanceId(pool.get()).value(), *id) << c.what;
    // Replacing must not leave a second row beside the unusable one.
    EXPECT_EQ(Scalar("SELECT count(*) FROM server_state"), "1") << c.what;
  }

  // A JSON number is refused rather than replaced, and the check after it shows that the stored
  // value was left alone.
  ASSERT_TRUE(pool->Exec("UPDATE server_state SET value = '42'"));
  EXPECT_FALSE(GetStateInstanceId(pool.get()));
  EXPECT_EQ(Scalar("SELECT value::text FROM server_state"), "42");
}

TEST_F(StateTest, StateValuesAreUpsertedAsJson) {
  // With both a null pool and a valid key, the pool is what gets reported; the empty key is tried
  // with a real pool.
  EXPECT_EQ(SetStateValue(nullptr, "k", Json(1)).error().message, "db is required");
  EXPECT_EQ(SetStateValue(pool.get(), "", Json(1)).error().message, "key is required");
  EXPECT_EQ(GetStateValueString(pool.get(), "").error().message, "key is required");

  auto missing = GetStateValueString(pool.get(), "color");
  ASSERT_TRUE(missing);
  // A key without a row is no error: the call succeeds and `found` tells the difference.
  EXPECT_FALSE(missing->found);
  ASSERT_TRUE(SetStateValue(pool.get(), "color", Json("blue")));
  // The second write swaps a string for an object, so the kind of JSON value may change under one
  // key.
  ASSERT_TRUE(SetStateValue(pool.get(), "color", Json::object({{"shade", "dark"}})));
  auto read = GetStateValueString(pool.get(), "color");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->found);
  // The space after the colon comes from the database's own text form of the JSON.
  EXPECT_EQ(read->json, R"({"shade": "dark"})");
  EXPECT_EQ(Scalar("SELECT count(*) FROM server_state WHERE key = 'color'"), "1");
}

}  // namespace
}  // namespace quelta::db
