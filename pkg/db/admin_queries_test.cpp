// The queries behind the admin API's event, store, user and variable endpoints:
// paging clamps, filters, orders, the store key pattern, the one-condition user
// delete, and secret variable values sealed at rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "pkg/db/schema_event.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_store.h"
#include "pkg/db/schema_user.h"
#include "pkg/db/schema_variables.h"
#include "pkg/db/stamp.h"
#include "pkg/db/test_fixture.h"
#include "pkg/utils/cryption.h"

namespace quelta::db {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using AdminQueriesTest = testing::DbTest;

// Calls `f` on each row and keeps the row order, so one comparison checks both the content and the
// order of a query result.
template <class R, class F>
std::vector<std::string> Project(const std::vector<R>& rows, F f) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(f(r));
  return out;
}

// The page is raised to 1 when lower; the limit is held within 1 to 200, both ends included. So
// {-3, 100} becomes {1, 100}, {0, -5} becomes {1, 1}, and {7, 200} passes unchanged.
TEST(ClampEventListQuery, LimitsAndPages) {
  struct Case {
    std::int64_t page, limit, want_page, want_limit;
  } cases[] = {{1, 0, 1, 1}, {1, 1000, 1, 200}, {-3, 100, 1, 100}, {0, -5, 1, 1}, {7, 200, 7, 200}};
  for (const auto& c : cases) {
    EventListQuery q = ClampEventListQuery({.Page = c.page, .Limit = c.limit});
    EXPECT_EQ(q.Page, c.want_page) << c.page;
    EXPECT_EQ(q.Limit, c.want_limit) << c.limit;
  }
}

TEST_F(AdminQueriesTest, EventsAreCountedFilteredAndPagedNewestFirstWithoutData) {
  const auto base = Now() - hours(1);
  const struct {
    const char* kind;
    const char* type;
    int minute;
  } events[] = {{"sys", "auth.ok", 1}, {"sys", "auth.ok", 2}, {"usr", "order.new", 3}, {"sys", "server.ready", 4}};
  for (const auto& e : events) {
    // The data column gets real content, so that an empty Data in the listed rows at the end shows
    // the list left it out.
    SchemaEvent row{.Timestamp = base + minutes(e.minute), .Kind = e.kind, .EventType = e.type,
                    .Data = {R"({"n": 1})"}};
    ASSERT_TRUE(Create(*pool, row));
  }

  auto types = CountEventTypes(*pool);
  ASSERT_TRUE(types) << types.error().message;
  EXPECT_EQ(Project(*types, [](const EventTypeCount& t) { return t.Kind + "/" + t.EventType + "=" + std::to_string(t.Total); }),
            (std::vector<std::string>{"sys/auth.ok=2", "sys/server.ready=1", "usr/order.new=1"}));

  // A failed query is recorded and yields an empty list, so the lambda never dereferences an error
  // and the later checks still run.
  auto types_of = [&](EventListQuery q) {
    auto rows = ListEvents(*pool, q);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? Project(*rows, [](const SchemaEvent& e) { return e.EventType; }) : std::vector<std::string>{};
  };
  EXPECT_THAT(types_of({}), ElementsAre("server.ready", "order.new", "auth.ok", "auth.ok"));
  EXPECT_THAT(types_of({.Kind = "usr"}), ElementsAre("order.new"));
  EXPECT_THAT(types_of({.Kind = "other"}).size(), 4u);  // no kind filter
  EXPECT_THAT(types_of({.Kind = "sys", .Type = "auth.ok"}).size(), 2u);
  EXPECT_THAT(types_of({.Page = 2, .Limit = 3}), ElementsAre("auth.ok"));
  // ListEvents clamps by itself: page 0 and limit 0 act as 1 and 1, giving the newest event alone.
  EXPECT_THAT(types_of({.Page = 0, .Limit = 0}), ElementsAre("server.ready"));
  EXPECT_TRUE(types_of({.Page = 9, .Limit = 200}).empty());
  // Multiplying this page number by 200 would overflow 64 bits; the list must still answer with an
  // empty page instead of an error.
  EXPECT_TRUE(types_of({.Page = std::numeric_limits<std::int64_t>::max(), .Limit = 200}).empty());

  EXPECT_EQ(CountEvents(*pool, {}).value(), 4);
  EXPECT_EQ(CountEvents(*pool, {.Kind = "sys"}).value(), 3);
  // "SYS" is no known kind, so that filter falls away and the type alone selects. The order.new
  // event is of kind usr, so matching "SYS" to "sys" would have given 0.
  EXPECT_EQ(CountEvents(*pool, {.Kind = "SYS", .Type = "order.new"}).value(), 1);

  auto page = ListEvents(*pool, {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->front().Data.empty());  // the list never reads the data column
  EXPECT_FALSE(page->front().Id.IsZero());
}

// Just the star is translated. "_", "%" and the backslash pass through unescaped, and an empty
// filter becomes "%", which matches any key.
TEST(StoreKeyPattern, StarsBecomeWildcards) {
  EXPECT_EQ(StoreKeyPattern(""), "%");
  EXPECT_EQ(StoreKeyPattern("ab*"), "ab%");
  EXPECT_EQ(StoreKeyPattern("*a*b"), "%a%b");
  EXPECT_EQ(StoreKeyPattern("a_%\\"), "a_%\\");
}

class StoreListTest : public testing::DbTest {
 protected:
  // A failed ASSERT leaves just this helper, so the test body goes on. The default flow id is
  // drawn anew at each call and belongs to no stored flow.
  void Put(const std::string& prefix, const std::string& key, std::optional<utils::TimePoint> expires = std::nullopt,
           const Uuid& flow = Uuid::NewV4()) {
    ASSERT_TRUE(StoreUpsert(*pool, prefix, key, "1", expires, flow));
  }
  std::vector<std::string> Keys(const std::string& prefix, const std::string& filter, std::int64_t page = 1) {
    auto rows = ListStoreItems(*pool, prefix, StoreKeyPattern(filter), page);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? Project(*rows, [](const StoreItemRow& r) { return r.Key; }) : std::vector<std::string>{};
  }
};

TEST_F(StoreListTest, PrefixesSkipReservedAndExpiredItems) {
  Put("app", "a");
  Put("app", "b");
  Put("app", "old", Now() - seconds(1));
  Put("gone", "x", Now() - seconds(1));
  Put("__web", "s");
  Put("__qlt", "q");
  Put("__Web", "w");  // compared exactly: not reserved
  auto prefixes = CountStorePrefixes(*pool);
  ASSERT_TRUE(prefixes) << prefixes.error().message;
  EXPECT_EQ(Project(*prefixes, [](const StorePrefixCount& p) { return p.Prefix + "=" + std::to_string(p.Items); }),
            (std::vector<std::string>{"__Web=1", "app=2"}));
}

// The expired "abz" and the "abc" under another prefix both fit "ab*", so either would show up if
// the expiry or prefix condition were lost.
TEST_F(StoreListTest, ItemsMatchThePatternWithoutCaseInKeyOrderThirtyAPage) {
  for (const char* key : {"abc", "ABd", "aBe", "xab", "ab", "a_b", "a\\b"}) Put("app", key);
  Put("app", "abz", Now() - seconds(1));
  Put("other", "abc");
  // (Mixed-case keys sort by the database's collation; the page order is checked below.)
  EXPECT_THAT(Keys("app", "ab*"), UnorderedElementsAre("ABd", "ab", "aBe", "abc"));
  EXPECT_THAT(Keys("app", "*b"), UnorderedElementsAre("a\\b", "a_b", "ab", "xab"));
  EXPECT_THAT(Keys("app", "a_b"), UnorderedElementsAre("a\\b", "a_b"));  // "_" stays a wildcard
  EXPECT_THAT(Keys("app", "a\\"), ElementsAre());               // a trailing backslash is no error
  // The backslash stands for itself here. Read as LIKE's escape character, it would match "ab"
  // instead.
  EXPECT_THAT(Keys("app", "a\\b"), ElementsAre("a\\b"));
  EXPECT_EQ(Keys("app", "").size(), 7u);

  // Padding to two digits makes text order follow the numbers; 35 keys fill one page of 30 and
  // leave k30 to k34 for the second.
  for (int i = 0; i < 35; ++i) Put("many", "k" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  auto first = Keys("many", "", 0);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.front(), "k00");
  EXPECT_THAT(Keys("many", "", 2), ElementsAre("k30", "k31", "k32", "k33", "k34"));
  EXPECT_TRUE(Keys("many", "", std::numeric_limits<std::int64_t>::max()).empty());
}

// Covers three cases of a flow reference: a stored flow, an id with no flow behind it, and no id
// at all.
TEST_F(StoreListTest, ItemRowsNameTheirFlowsAndCarryNoValue) {
  SchemaFlow flow{.Definition = {R"({"id":"f","name":"Writer","mode":"task"})"}};
  ASSERT_TRUE(Create(*pool, flow));
  Put("app", "named", std::nullopt, flow.Id);
  Put("app", "orphan");
  ASSERT_TRUE(pool->Exec("INSERT INTO store (prefix, key, val) VALUES ('app', 'bare', '2')"));
  auto rows = ListStoreItems(*pool, "app", "%", 1);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  const StoreItemRow& bare = (*rows)[0];
  EXPECT_EQ(bare.CreatedFlowId, "");
  EXPECT_EQ(bare.CreatedFlowName, "");
  const StoreItemRow& named = (*rows)[1];
  EXPECT_EQ(named.CreatedFlowId, flow.Id.ToString());
  EXPECT_EQ(named.CreatedFlowName, "Writer");
  EXPECT_EQ(named.UpdatedFlowName, "Writer");
  // Put stored "1", so the empty text shows that the list leaves the value out.
  EXPECT_EQ(named.Val, "");
  const StoreItemRow& orphan = (*rows)[2];
  // An unknown flow costs the row just its name: the id is kept and the row stays listed.
  EXPECT_FALSE(orphan.CreatedFlowId.empty());
  EXPECT_EQ(orphan.CreatedFlowName, "");  // the flow does not exist
}

TEST_F(StoreListTest, SingleReadSkipsExpiredItems) {
  Put("app", "live");
  Put("app", "old", Now() - seconds(1));
  auto live = StoreGetLive(*pool, "app", "live").value();
  EXPECT_EQ(StoreGetLiveById(*pool, live.Id).value().Key, "live");
  // First is given no expiry condition, so it still finds the row and supplies its id. The by-id
  // read then has to report not found for a row that exists.
  auto old = First<SchemaStore>(*pool, "WHERE key = 'old'").value();
  auto expired = StoreGetLiveById(*pool, old.Id);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsNotFound(expired.error()));
}

TEST_F(AdminQueriesTest, UsersListCheckNamesUpdateAndNeverDeleteTheCaller) {
  SchemaUser bob{.Username = "bobby", .Password = "secret-1"}, amy{.Username = "amelia", .Password = "secret-2"};
  ASSERT_TRUE(Create(*pool, bob));
  ASSERT_TRUE(Create(*pool, amy));
  auto list = ListUsers(*pool);
  ASSERT_TRUE(list);
  EXPECT_EQ(Project(*list, [](const SchemaUser& u) { return u.Username; }), (std::vector<std::string>{"amelia", "bobby"}));

  // The last argument is an id to leave out of the search; a zero id leaves out nobody. The name
  // is taken for `amy` but not for `bob`, who holds it, and the match is case-sensitive.
  EXPECT_TRUE(UsernameTaken(*pool, "bobby", Uuid{}).value());
  EXPECT_TRUE(UsernameTaken(*pool, "bobby", amy.Id).value());
  EXPECT_FALSE(UsernameTaken(*pool, "bobby", bob.Id).value());
  EXPECT_FALSE(UsernameTaken(*pool, "Bobby", Uuid{}).value());

  const std::string hash = bob.Password;
  bob.Username = "robert";
  bob.Name = "Bob";
  bob.LastLoginAt = Now();  // not a listed column: left as stored
  EXPECT_EQ(UpdateUserAccount(*pool, bob).value(), 1);
  auto read = FindById<SchemaUser>(*pool, bob.Id.ToString()).value();
  EXPECT_EQ(read.Username, "robert");
  EXPECT_EQ(read.Name, "Bob");
  EXPECT_EQ(read.Password, hash);
  EXPECT_EQ(read.LastLoginAt, utils::TimePoint{});

  // The first id is the target, the second the caller. Deleting oneself and deleting an unknown id
  // both report 0 rows without an error, so the count alone does not tell them apart.
  EXPECT_EQ(DeleteUserUnlessSelf(*pool, bob.Id, bob.Id).value(), 0);
  EXPECT_EQ(DeleteUserUnlessSelf(*pool, Uuid::NewV4(), bob.Id).value(), 0);
  EXPECT_EQ(DeleteUserUnlessSelf(*pool, amy.Id, bob.Id).value(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
}

TEST_F(AdminQueriesTest, VariablesListSecretsFirstAndCheckKeys) {
  // Keys go in unsorted with the flags mixed, so neither insertion order nor key order alone gives
  // the expected b, d, a, c.
  for (auto [key, secret] : {std::pair{"b", true}, {"c", false}, {"a", false}, {"d", true}}) {
    SchemaVariables v{.Key = key, .Value = "v", .IsSecret = secret};
    ASSERT_TRUE(Create(*pool, v));
  }
  auto list = ListVariables(*pool);
  ASSERT_TRUE(list);
  auto keys = Project(*list, [](const SchemaVariables& v) { return v.Key; });
  EXPECT_THAT(keys, ElementsAre("b", "d", "a", "c"));
  EXPECT_TRUE(VariableKeyTaken(*pool, "a", Uuid{}).value());
  EXPECT_FALSE(VariableKeyTaken(*pool, "a", (*list)[2].Id).value());
  EXPECT_FALSE(VariableKeyTaken(*pool, "z", Uuid{}).value());
}

TEST_F(AdminQueriesTest, SecretValuesAreSealedAtRestAndOpenedForRuns) {
  const std::string key(utils::kSealKeyBytes, 'k');
  SchemaVariables secret{.Key = "token", .Value = "s3cret", .IsSecret = true};
  SchemaVariables plain{.Key = "host", .Value = "example.org"};
  SchemaVariables early{.Key = "early", .Value = "clear-before-key", .IsSecret = true};
  // Sealing rewrites Value in place and has to come before Create, which stores Value as it
  // stands. A non-secret is left alone even with a key.
  ASSERT_TRUE(SealSecretValue(secret, key));
  ASSERT_TRUE(SealSecretValue(plain, key));
  ASSERT_TRUE(SealSecretValue(early, ""));  // no key: stored in clear
  EXPECT_TRUE(utils::IsSealedSecret(secret.Value));
  EXPECT_EQ(plain.Value, "example.org");
  const std::string sealed = secret.Value;
  ASSERT_TRUE(SealSecretValue(secret, key));
  EXPECT_EQ(secret.Value, sealed);  // never sealed twice
  for (auto* v : {&secret, &plain, &early}) ASSERT_TRUE(Create(*pool, *v));

  EXPECT_EQ(Scalar("SELECT value FROM variables WHERE key = 'token'"), sealed);
  // One map mixes all three: the sealed value is opened, while the secret stored in clear and the
  // plain value pass through as they are.
  auto vars = GetVarsAsMap(pool.get(), key);
  ASSERT_TRUE(vars) << vars.error().message;
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{
                       {"early", "clear-before-key"}, {"host", "example.org"}, {"token", "s3cret"}}));

  // Another key, or none, is an error at the read, never a garbage value.
  for (const std::string& other : {std::string(utils::kSealKeyBytes, 'x'), std::string()}) {
    // One unreadable secret fails the whole map, though the other two could be read; the error
    // names the variable.
    auto wrong = GetVarsAsMap(pool.get(), other);
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message, HasSubstr("[db.GetVarsAsMap] failed: secret variable token cannot be decrypted"));
  }
  EXPECT_EQ(ClearValue(secret, key).value(), "s3cret");
  SchemaVariables typed{.Key = "typed", .Value = sealed};  // a non-secret value is never opened
  EXPECT_EQ(ClearValue(typed, "").value(), sealed);
}

}  // namespace
}  // namespace quelta::db
