/*
 * Checks the cache alone on a hand-driven clock, then the cached flow definition, then the
 * key-value store with a real server and its database table. The cache tests move time themselves,
 * so expiry is exact and needs no waiting. The store tests write through one server, look at the
 * table directly with SQL, and drop the server to get an empty cache over the same rows. The
 * persist and noCache flags choose whether a call may use the table and the cache, and most store
 * tests compare those combinations.
 */
#include "pkg/server/runtime/cache.h"

#include <gtest/gtest.h>

#include "pkg/db/schema_store.h"
#include "pkg/server/test_server.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;
using testing::kFlowA;
using testing::kFlowB;

// A fixed start on a whole second keeps the expiry sums exact and the same on each run.
utils::TimePoint Start() { return utils::TimePoint(std::chrono::seconds(1'700'000'000)); }

CacheValue Text(const std::string& s) { return std::make_shared<const Json>(s); }

// A miss becomes a marker text, so one string comparison covers both hit and miss. A value of
// another kind than JSON would make std::get throw.
std::string TextOf(const std::optional<CacheValue>& v) {
  if (!v) return "<miss>";
  return std::get<std::shared_ptr<const Json>>(*v)->get<std::string>();
}

TEST(CacheTest, ExpiryRoundsUpToWholeSecondsAndNonPositiveLifetimesStoreNothing) {
  utils::ManualClock clock(Start());
  Cache cache(10, clock);
  ASSERT_TRUE(cache.Set(CacheSpace::kServer, "a", Text("one"), 1500ms));  // kept 2 s
  // One millisecond before the rounded 2 s the entry is still there; the next step lands exactly
  // on its expiry, which already counts as expired.
  clock.Advance(1999ms);
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "a")), "one");
  clock.Advance(1ms);
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "a")), "<miss>");

  // A set with no lifetime left is refused and drops the older value.
  ASSERT_TRUE(cache.Set(CacheSpace::kServer, "b", Text("old"), 1h));
  // The refused Set must not leave "old" readable, which the Get below checks. Key "c" was never
  // held, so there the refusal only has to store nothing.
  EXPECT_FALSE(cache.Set(CacheSpace::kServer, "b", Text("new"), 0s));
  EXPECT_FALSE(cache.Set(CacheSpace::kServer, "c", Text("new"), -5s));
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "b")), "<miss>");
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "c")), "<miss>");
}

TEST(CacheTest, HoldsAtMostItsCapacityDroppingExpiredEntriesFirst) {
  utils::ManualClock clock(Start());
  Cache cache(kStoreCacheCapacity, clock);
  // One entry already expired once the clock moves.
  ASSERT_TRUE(cache.Set(CacheSpace::kServer, "short", Text("s"), 10s));
  const size_t full = kStoreCacheCapacity;
  // The loop adds one key fewer than the capacity, and "short" takes the last place, so the cache
  // is exactly full without any eviction.
  for (size_t i = 0; i + 1 < full; ++i) cache.Set(CacheSpace::kKeyValue, "k" + std::to_string(i), Text("v"), 1h);
  EXPECT_EQ(cache.Size(), full);
  clock.Advance(15s);  // "short" has expired: it makes room without an eviction

  ASSERT_TRUE(cache.Set(CacheSpace::kKeyValue, "extra1", Text("v"), 1h));
  EXPECT_EQ(cache.Size(), full);
  EXPECT_EQ(cache.Stats().Evicted, 0u);

  // Nothing has expired now, so a live entry must go. The "k" entries all expire 15 s before
  // "extra1", so one of them is dropped and both "extra" keys can still be read below.
  ASSERT_TRUE(cache.Set(CacheSpace::kServer, "extra2", Text("v"), 1h));  // evicts one live entry
  EXPECT_EQ(cache.Size(), full);
  EXPECT_EQ(cache.Stats().Evicted, 1u);
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "short")), "<miss>");
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kKeyValue, "extra1")), "v");
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "extra2")), "v");

  CacheStats s = cache.Stats();
  // The three Get calls just above make up these counts: "extra1" and "extra2" hit, and "short"
  // missed.
  EXPECT_EQ(s.Hits, 2u);
  EXPECT_EQ(s.Misses, 1u);
  EXPECT_EQ(s.Items, full);

  cache.Close();
  EXPECT_EQ(cache.Size(), 0u);
  // After Close even a Set with a good lifetime is refused, so a late writer cannot refill the
  // cache.
  EXPECT_FALSE(cache.Set(CacheSpace::kServer, "late", Text("v"), 1h));
}

// Keys called in turn, a few more than the cache holds (webhooks called
// round-robin), each read and stored again on a miss: most reads still hit.
// Dropping the oldest entry would miss on every read.
TEST(CacheTest, AWorkingSetALittleLargerThanTheCacheMostlyHits) {
  utils::ManualClock clock(Start());
  const size_t capacity = 1000;
  Cache cache(capacity, clock);
  const size_t keys = capacity + 10;
  for (int round = 0; round < 6; ++round) {
    for (size_t i = 0; i < keys; ++i) {
      const std::string key = "__qlt::webhook_s" + std::to_string(i);
      clock.Advance(1ms);  // calls come one after another, so entries expire in the order they were set
      if (!cache.Get(CacheSpace::kServer, key)) ASSERT_TRUE(cache.Set(CacheSpace::kServer, key, Text("row"), 1h));
    }
  }
  // The first round misses every key; the five after it mostly hit.
  const CacheStats s = cache.Stats();
  EXPECT_EQ(s.Items, capacity);
  EXPECT_GT(s.Hits, 5 * keys * 95 / 100) << s.Misses << " misses";
  // Deleting every key empties the cache, whatever order the slots are in.
  for (size_t i = 0; i < keys; ++i) cache.Del(CacheSpace::kServer, "__qlt::webhook_s" + std::to_string(i));
  // Del ignores a key that is not held, so the loop may name all 1010 keys although no more than
  // 1000 are stored.
  EXPECT_EQ(cache.Size(), 0u);
}

// A valid definition is held once, inside its prepared form; one that fails
// validation keeps its definition (the routes read its mode) and the error.
TEST(CachedFlowTest, HoldsAValidDefinitionOnceAndAnInvalidOneWithItsError) {
  // Only the node type differs between the two definitions, so the validation result depends on
  // that alone.
  auto flowOf = [](const char* type) {
    return *flow::FromJson(std::string(R"({"id":"f1","name":"one","mode":"graph","nodes":[{"id":"a","type":")") +
                           type + R"(","name":"a","config":{"path":"body"}}]})");
  };
  CachedFlow valid(flowOf("json_get"), registry::Global());
  ASSERT_TRUE(valid.Prepared()) << valid.Prepared().error().message;
  // Comparing addresses, not contents, proves that Def() refers to the definition inside the
  // prepared form and not to a second copy.
  EXPECT_EQ(&valid.Def(), &(*valid.Prepared())->Def);
  EXPECT_EQ(valid.Def().Name, "one");

  CachedFlow invalid(flowOf("no_such_type"), registry::Global());
  ASSERT_FALSE(invalid.Prepared());
  EXPECT_TRUE(invalid.Prepared().error().message.starts_with("flow validation failed: [")) << invalid.Prepared().error().message;
  // The definition must stay readable after the failure, with its mode and its nodes intact.
  EXPECT_EQ(invalid.Def().Mode, "graph");
  ASSERT_TRUE(invalid.Def().Nodes);
  EXPECT_EQ(invalid.Def().Nodes->size(), 1u);
}

TEST(CacheTest, KeySpacesAreApartAndPrefixScanSkipsExpiredEntries) {
  utils::ManualClock clock(Start());
  Cache cache(100, clock);
  cache.Set(CacheSpace::kServer, "__flow::x", Text("definition"), 1h);
  // The same key text in the other space is a miss, and deleting it there must leave the server's
  // entry alone.
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kKeyValue, "__flow::x")), "<miss>");
  cache.Del(CacheSpace::kKeyValue, "__flow::x");
  EXPECT_EQ(TextOf(cache.Get(CacheSpace::kServer, "__flow::x")), "definition");

  cache.Set(CacheSpace::kKeyValue, "p::b", Text("v"), 1h);
  cache.Set(CacheSpace::kKeyValue, "p::a::deep", Text("v"), 1h);
  cache.Set(CacheSpace::kKeyValue, "p::gone", Text("v"), 1s);
  cache.Set(CacheSpace::kKeyValue, "px::c", Text("v"), 1h);
  cache.Set(CacheSpace::kServer, "p::server", Text("v"), 1h);
  clock.Advance(2s);
  // Keys come back sorted and without the prefix. "p::gone" expired after 1 s, "px::c" does not
  // start with "p::", and "p::server" lies in the other space.
  EXPECT_EQ(cache.KeysWithPrefix("p::", 10), (std::vector<std::string>{"a::deep", "b"}));
  EXPECT_EQ(cache.KeysWithPrefix("p::", 1).size(), 1u);
}

// ---- The key-value backend over PostgreSQL ----

class StoreTest : public testing::ServerTest {
 protected:
  // A failed read is recorded as a test failure and then returned as nothing, so the test goes on
  // but cannot pass by taking an error for a missing item.
  std::optional<Json> Get(Server& s, const std::string& key, bool persist, bool noCache = false) {
    auto v = testing::Parts(s).Store.StoreGet("p", key, persist, noCache);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : std::nullopt;
  }
  // Counts rows straight from the table, past the cache, and gives the count as text, hence the
  // comparisons with "1" and "0".
  std::string Rows(const std::string& key) {
    return Scalar("SELECT count(*) FROM store WHERE prefix = 'p' AND key = $1", {key});
  }
};

TEST_F(StoreTest, PersistentItemsSurviveARestartNonPersistentOnesDoNot) {
  Server& s = Make();
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "kept", true, std::nullopt, R"({"b": 1,  "a": [true, "x"]})", kFlowA));
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "memory", false, std::nullopt, "42", kFlowA));
  EXPECT_EQ(Rows("kept"), "1");
  EXPECT_EQ(Rows("memory"), "0");
  EXPECT_EQ(Get(s, "kept", false), (Json{{"a", {true, "x"}}, {"b", 1.0}}));
  EXPECT_EQ(Get(s, "memory", false), Json(42.0));
  // The table only: the non-persistent item is not there.
  EXPECT_EQ(Get(s, "memory", true, true), std::nullopt);

  // Destroying the server takes its cache with it, while the table rows stay for the next one.
  server.reset();  // restart
  Server& again = Make();
  EXPECT_EQ(Get(again, "memory", false), std::nullopt);
  EXPECT_EQ(Get(again, "kept", false), std::nullopt);  // not cached yet
  // Allowing the table finds the row and also puts it back in the cache, which is why the
  // cache-only read after it succeeds.
  EXPECT_EQ(Get(again, "kept", true), (Json{{"a", {true, "x"}}, {"b", 1.0}}));
  EXPECT_EQ(Get(again, "kept", false), (Json{{"a", {true, "x"}}, {"b", 1.0}}));  // refilled
}

TEST_F(StoreTest, ExpiredItemsReadAsMissingFromCacheAndTableWhileTheRowStays) {
  Server& s = Make();
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "soon", false, clock.Now() + 10s, "1", kFlowA));
  EXPECT_EQ(Get(s, "soon", false), Json(1.0));
  // The item had 10 s to live, so 11 s later the cache-only read must miss.
  clock.Advance(11s);
  EXPECT_EQ(Get(s, "soon", false), std::nullopt);

  // Already expired: the row is written, the cache refuses it, the call succeeds.
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "past", true, utils::TimePoint(std::chrono::system_clock::now()) - 1s, "2", kFlowA));
  // The row is really there, so the empty results that follow come from the expiry check and not
  // from a write that never happened.
  EXPECT_EQ(Rows("past"), "1");
  EXPECT_EQ(Get(s, "past", true), std::nullopt);
  auto keys = testing::Parts(s).Store.StoreKeys("p", true, false, 10);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->has_value());  // no key collected: no list
}

TEST_F(StoreTest, ASecondSetKeepsTheCreatorAndUpdatesTheRest) {
  Server& s = Make();
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "k", true, std::nullopt, "1", kFlowA));
  // Saved as text before the second set, to show afterwards that the creation time did not move.
  const std::string created = Scalar("SELECT created_at FROM store WHERE key = 'k'");
  const auto expiry = utils::TimePoint(std::chrono::system_clock::now()) + 1h;
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "k", true, expiry, "2", kFlowB));
  // One joined text checks the whole row at once: the creator is still flow A, while the updater,
  // the value and the expiry come from the second call.
  EXPECT_EQ(Scalar("SELECT created_flow_id::text || ' ' || updated_flow_id::text || ' ' || val::text || ' ' || "
                   "(expires_at IS NOT NULL) || ' ' || (updated_at >= created_at) FROM store WHERE key = 'k'"),
            std::string(kFlowA) + " " + kFlowB + " 2 true true");
  EXPECT_EQ(Scalar("SELECT created_at FROM store WHERE key = 'k'"), created);
  EXPECT_EQ(Get(s, "k", false), Json(2.0));
}

TEST_F(StoreTest, RefusalsWriteNothing) {
  Server& s = Make();
  // The flow id is checked even though key and value are fine, so a bad one must stop the write.
  auto badFlow = testing::Parts(s).Store.StoreSet("p", "k", true, std::nullopt, "1", "not-a-uuid");
  ASSERT_FALSE(badFlow);
  EXPECT_EQ(badFlow.error().message, "invalid flow ID");
  auto badJson = testing::Parts(s).Store.StoreSet("p", "k", true, std::nullopt, "{oops", kFlowA);
  ASSERT_FALSE(badJson);
  EXPECT_TRUE(badJson.error().message.starts_with("invalid JSON value: ")) << badJson.error().message;
  // Neither refused call may leave a trace, so both the table and the cache are checked.
  EXPECT_EQ(Rows("k"), "0");
  EXPECT_EQ(Get(s, "k", false), std::nullopt);

  auto reserved = testing::Parts(s).Store.StoreRemove("__web", "k");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message, "reserved prefix");
  // Removing an item that does not exist is a success, so a caller need not check for it first.
  EXPECT_TRUE(testing::Parts(s).Store.StoreRemove("p", "never-there"));
}

TEST_F(StoreTest, RemoveDropsCacheEntryAndRow) {
  Server& s = Make();
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "k", true, std::nullopt, "1", kFlowA));
  ASSERT_TRUE(testing::Parts(s).Store.StoreRemove("p", "k"));
  // Both copies must go. With the row left behind, the read below, which may use the table, would
  // find the item again.
  EXPECT_EQ(Rows("k"), "0");
  EXPECT_EQ(Get(s, "k", true), std::nullopt);
}

TEST_F(StoreTest, FlagsOffAndNoCacheReadNothing) {
  Server& s = Make();
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "k", true, std::nullopt, "1", kFlowA));
  // The item is in the cache and in the table, but persist off rules out the table and noCache
  // rules out the cache, so nothing is left to read.
  EXPECT_EQ(Get(s, "k", false, true), std::nullopt);
  auto keys = testing::Parts(s).Store.StoreKeys("p", false, true, 10);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->has_value());
}

TEST_F(StoreTest, KeysFillTheLimitFromCacheFirstThenTheLowestTableKeys) {
  {
    Server& writer = Make();
    // One digit after "t0" makes text order the same as number order, which the expected lists
    // below rely on.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(testing::Parts(writer).Store.StoreSet("p", "t0" + std::to_string(i), true, std::nullopt, "1", kFlowA));
  }
  server.reset();
  Server& s = Make();  // fresh cache: the table keys are not cached
  // Stored out of order on purpose, so the sorted result cannot come from insertion order.
  for (const char* k : {"c2", "c0", "c1"}) ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", k, false, std::nullopt, "1", kFlowA));
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("q", "other", false, std::nullopt, "1", kFlowA));

  auto keys = testing::Parts(s).Store.StoreKeys("p", true, false, 10);
  ASSERT_TRUE(keys && keys->has_value());
  // The three cached keys count first, which leaves room for seven of the ten table keys, "t00" to
  // "t06". The item under prefix "q" does not appear.
  EXPECT_EQ(**keys, (std::vector<std::string>{"c0", "c1", "c2", "t00", "t01", "t02", "t03", "t04", "t05", "t06"}));

  // A key in both places counts once, so fewer than the limit come back.
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "t00", false, std::nullopt, "1", kFlowA));
  // Four cached keys now leave room for six table keys, "t00" to "t05". That makes ten collected,
  // but "t00" is among them twice, so nine remain.
  keys = testing::Parts(s).Store.StoreKeys("p", true, false, 10);
  ASSERT_TRUE(keys && keys->has_value());
  EXPECT_EQ(**keys, (std::vector<std::string>{"c0", "c1", "c2", "t00", "t01", "t02", "t03", "t04", "t05"}));

  // Cache only, and the table only.
  keys = testing::Parts(s).Store.StoreKeys("p", false, false, 10);
  EXPECT_EQ(**keys, (std::vector<std::string>{"c0", "c1", "c2", "t00"}));
  // With noCache set, the cached "c" keys drop out and the limit of 3 applies to the table keys
  // alone.
  keys = testing::Parts(s).Store.StoreKeys("p", true, true, 3);
  EXPECT_EQ(**keys, (std::vector<std::string>{"t00", "t01", "t02"}));
}

TEST_F(StoreTest, KeysAreCappedAtOneThousand) {
  Server& s = Make();
  for (int i = 0; i < 1005; ++i) ASSERT_TRUE(testing::Parts(s).Store.StoreSet("p", "k" + std::to_string(i), false, std::nullopt, "1", kFlowA));
  auto keys = testing::Parts(s).Store.StoreKeys("p", true, false, 5000);
  ASSERT_TRUE(keys && keys->has_value());
  // There are 1005 keys and the caller allows 5000, so the result of 1000 can only come from the
  // store's own cap.
  EXPECT_EQ((*keys)->size(), 1000u);
  EXPECT_TRUE(std::is_sorted((*keys)->begin(), (*keys)->end()));
}

TEST_F(StoreTest, KeyValueItemsNeverReachTheServersOwnEntries) {
  Server& s = Make();
  InsertFlow(kFlowA, "saved", true, "active");
  // These two reads load the active definition and the variables, so the server has entries of its
  // own that the items below could collide with.
  ASSERT_TRUE(testing::Parts(s).Store.GetFlowDefActive("live", kFlowA));
  ASSERT_TRUE(testing::Parts(s).Store.EngineGetVars());

  // The server's methods: a same-named item is another entry.
  ASSERT_TRUE(testing::Parts(s).Store.StoreSet("__flow", std::string("active::") + kFlowA, false, std::nullopt, "1", kFlowA));
  // Prefix "__flow", "::" and the item's key join to the same text as the server's key for this
  // active flow. Only the separate key spaces keep the item from replacing the definition.
  ASSERT_NE(testing::Parts(s).Store.CacheGetActiveFlow(kFlowA), nullptr);
  EXPECT_EQ(testing::Parts(s).Store.CacheGetActiveFlow(kFlowA)->Def().Name, "active");
  EXPECT_EQ(Get(s, "cached_vars", false), std::nullopt);

  // Flows: the reserved prefixes are refused, but for the web runner's sessions.
  auto f = s.GetEngine2Facilities();
  // Through the facilities lent to flows, each of the four operations must refuse these prefixes,
  // reads included, so a flow can neither see nor change the server's data.
  for (const char* prefix : {"__qlt", "__int", "__flow"}) {
    SCOPED_TRACE(prefix);
    auto set = f.StoreSet(prefix, "k", false, std::nullopt, "1", kFlowA);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "reserved prefix");
    auto get = f.StoreGet(prefix, "cached_vars", false, false);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message, "reserved prefix");
    EXPECT_FALSE(f.StoreKeys(prefix, false, false, 10));
    EXPECT_FALSE(f.StoreRemove(prefix, "k"));
  }
  // Under "__web" a flow may set and get but not remove, so the refusal here and the successes
  // below belong together.
  EXPECT_FALSE(f.StoreRemove("__web", "k"));
  ASSERT_TRUE(f.StoreSet("__web", "session", true, std::nullopt, R"({"step":1})", kFlowA));
  // Skipping the cache makes the value come from the table, which shows that the session was
  // really persisted.
  auto session = f.StoreGet("__web", "session", true, true);
  ASSERT_TRUE(session && session->has_value());
  EXPECT_EQ(**session, (Json{{"step", 1.0}}));
  ASSERT_TRUE(f.StoreSet("mine", "k", true, std::nullopt, "[1]", kFlowA));
  auto got = f.StoreGet("mine", "k", true, false);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, Json::array({1.0}));
}

}  // namespace
}  // namespace quelta::server
