// The admin endpoints over a started server, where the process is at hand: the
// node catalogue against the registry, failing queries answered as failures
// without database texts, and the cache entries that writes drop (or, refused,
// leave alone).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "pkg/db/record.h"
#include "pkg/httpserver/test_client.h"
#include "pkg/registry/registry.h"
#include "pkg/server/admin/session_token.h"
#include "pkg/server/test_server.h"

namespace quelta::server {
namespace {

using httpserver::testing::Answer;
using httpserver::testing::Fetch;

// Runs the admin API over real HTTP against a server started anew for each test. SetUp starts the
// server, inserts a user and signs a token for it; Admin then sends that token with every request.
// The tests reach around the API on two sides: through pool they change the schema under the
// running server to force query failures, and through Parts they look at its caches and its
// scheduler. Answers are mostly compared by status and whole body, so the wording of the error
// texts is pinned here too.
class AdminRoutesTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip in the base SetUp only ends that function, so it has to be tested here before going
    // on without a prepared fixture.
    if (IsSkipped()) return;
    // Must be set before Started(), because the server has to check tokens with the same secret
    // that signs the one below.
    opts.JwtSigningSecretBytes = "test-signing-key";
    Started();
    // Port 0 means the listener is not bound yet; Admin reads the port on each call and would
    // otherwise connect to nothing.
    ASSERT_TRUE(Eventually([&] { return testing::Parts(*server).Http.Admin().port() != 0; }));
    // A user row without a usable password: the tests sign its token themselves.
    auto rows = pool->Query("INSERT INTO users (username, password) VALUES ('admin', '-') RETURNING id::text");
    ASSERT_TRUE(rows && !rows->empty());
    // The token runs for one hour on the system clock, not on the fixture's clock, which the
    // schedule test moves forward.
    const auto now = utils::SystemClock().Now();
    token = SignSessionToken(*rows->values[0][0], now, now + std::chrono::hours(1), opts.JwtSigningSecretBytes).value();
  }

  // Target is the path below "/api/admin", with its leading slash: "/users" becomes
  // "/api/admin/users". The content type is sent only along with a body, since the server picks
  // its decoder by it.
  Answer Admin(const std::string& method, const std::string& target, std::string body = {}) {
    httpserver::testing::Headers h = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return Fetch(testing::Parts(*server).Http.Admin().port(), method, "/api/admin" + target, h, body);
  }

  std::string token;
};

TEST_F(AdminRoutesTest, NodeCatalogueListsEveryRegisteredTypeOnce) {
  // Counts the attachment points marked internal over all registered specs; the flag adds 0 or 1.
  auto internal_points = [] {
    size_t n = 0;
    for (const auto& [type, spec] : registry::Global().Specs())
      for (const auto& [key, point] : spec.Attachments) n += point.IsInternal;
    return n;
  };
  // Taken before the request, so that the last check can show that hiding internal points from the
  // answer did not remove them from the shared registry.
  const size_t internal_before = internal_points();
  Answer a = Admin("GET", "/nodespec/all");
  ASSERT_EQ(a.status, 200) << a.body;
  Json catalogue = Json::parse(a.body);
  std::set<std::string> listed;
  for (const auto& [type, spec] : catalogue.items()) {
    listed.insert(type);
    // A point without the "internal" key counts as not internal, so leaving the key out and
    // sending false both pass.
    for (const auto& [key, point] : spec["attachments"].items()) EXPECT_FALSE(point.value("internal", false)) << type;
  }
  const auto& types = registry::Global().Types();
  EXPECT_EQ(listed, std::set<std::string>(types.begin(), types.end()));
  // The set above would hide a type registered twice; comparing with the plain size of types would
  // not.
  EXPECT_EQ(catalogue.size(), types.size());
  EXPECT_EQ(internal_points(), internal_before);  // the registry's own specs are left whole
}

TEST_F(AdminRoutesTest, FailingQueriesAnswerFailuresWithoutDatabaseTexts) {
  // The connection stays good and only the statements fail, so these cases expect each endpoint's
  // own failure answer and not the 503 for an unreachable database.
  ASSERT_TRUE(pool->Exec("DROP TABLE variables"));
  ASSERT_TRUE(pool->Exec("DROP TABLE event"));
  ASSERT_TRUE(pool->Exec("DROP TABLE store"));
  // The bearer check reads only the id of users; the list reads every column.
  ASSERT_TRUE(pool->Exec("ALTER TABLE users RENAME COLUMN email TO mail"));
  // A well-formed lower-case UUID, so it fits the 36-character route patterns and gets as far as
  // the query. No such row is needed, because the query itself fails.
  const std::string id = "5b0f0f0e-1111-4222-8333-444455556666";
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/users", "", 500, R"({"error":"Failed to list users"})"},
      {"GET", "/users/" + id, "", 500, R"({"error":"Failed to fetch user"})"},
      {"GET", "/vars", "", 500, R"({"error":"Failed to list variables"})"},
      {"GET", "/vars/" + id, "", 500, R"({"error":"Failed to fetch variable"})"},
      {"POST", "/vars", R"({"key":"k","value":"v"})", 500, R"({"error":"Failed to save variable"})"},
      {"DELETE", "/vars/" + id, "", 500, "Internal Server Error"},
      {"GET", "/events/types", "", 404, R"({"error":"Error query failed"})"},
      {"GET", "/events", "", 422, R"({"error":"Failed to fetch event count: query failed"})"},
      {"GET", "/events/" + id, "", 422, R"({"error":"Failed to fetch event: query failed"})"},
      {"DELETE", "/events/" + id, "", 422, R"({"error":"Failed to delete event: query failed"})"},
      {"GET", "/stores/prefixes", "", 404, R"({"error":"Error query failed"})"},
      {"GET", "/stores/items?prefix=abcd", "", 500, R"({"error":"Failed to list store items"})"},
      {"GET", "/stores/items/" + id, "", 422, R"({"error":"Failed to fetch store item: query failed"})"},
      {"DELETE", "/stores/items/" + id, "", 500, "Internal Server Error"},
  };
  // The expected status differs by endpoint (404, 422 or 500), and the two deletes that answer 500
  // send plain text instead of the JSON error object. EXPECT lets the remaining cases run after a
  // mismatch.
  for (const auto& c : cases) {
    Answer a = Admin(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
  }
}

TEST_F(AdminRoutesTest, FailingFlowLinkAndWebhookQueriesAnswerFailuresWithoutDatabaseTexts) {
  // CASCADE also removes what depends on the table, such as foreign keys, which would otherwise
  // make the drop fail.
  ASSERT_TRUE(pool->Exec("DROP TABLE link CASCADE"));
  ASSERT_TRUE(pool->Exec("DROP TABLE webhook CASCADE"));
  // The flow table stays, but statements that name the old column now fail.
  ASSERT_TRUE(pool->Exec("ALTER TABLE flow RENAME COLUMN name TO title"));
  const std::string id = "5b0f0f0e-1111-4222-8333-444455556666";
  // Carries the webhook's fields so that the request gets past the checks on its body and fails in
  // the database, as the expected "query failed" shows.
  const std::string hook = Json{{"key", "k"}, {"flow_id", id}, {"auth_token", ""}, {"output", "flow"}}.dump();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/flow", "", 500, R"({"error":"failed to list flows: query failed"})"},
      {"GET", "/flow/" + id, "", 500, R"({"error":"failed to retrieve flow: query failed"})"},
      {"DELETE", "/flow/" + id, "", 404, R"({"error":"Failed to delete flow: query failed"})"},
      {"GET", "/flow/search/nodes?q=abc", "", 404, R"({"error":"Search failed: query failed"})"},
      {"GET", "/links", "", 500, R"({"error":"failed to list links: query failed"})"},
      {"POST", "/links", Json{{"key", "k"}, {"flow_id", id}}.dump(), 422, R"({"error":"query failed"})"},
      {"GET", "/webhooks", "", 500, R"({"error":"failed to list webhooks: query failed"})"},
      {"POST", "/webhooks", hook, 422, R"({"error":"query failed"})"},
  };
  for (const auto& c : cases) {
    Answer a = Admin(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
  }
}

TEST_F(AdminRoutesTest, IdsThatAreNoUuidFindNoRecord) {
  // A readable body, so that the 404 of the PATCH cases comes from the id. The webhook case reuses
  // it although it lacks the webhook's own fields: the expected answer is still "Not found".
  const std::string link = Json{{"key", "k"}, {"flow_id", "5b0f0f0e-1111-4222-8333-444455556666"}}.dump();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/flow/no-uuid", "", 500, R"({"error":"failed to retrieve flow: DB error: record not found"})"},
      {"DELETE", "/flow/no-uuid", "", 404, R"({"error":"Flow not found"})"},
      {"PATCH", "/flow/no-uuid", R"({"name":"n","definition":{}})", 404, R"({"error":"Not found"})"},
      {"GET", "/flow/activate/no-uuid", "", 404, R"({"error":"Not found"})"},
      {"GET", "/flow/deactivate/no-uuid", "", 404, R"({"error":"Not found"})"},
      {"GET", "/flow/upstreams/no-uuid", "", 404, R"({"error":"Not found"})"},
      {"GET", "/links/no-uuid", "", 404, R"({"error":"Not found"})"},
      {"PATCH", "/links/no-uuid", link, 404, R"({"error":"Not found"})"},
      {"DELETE", "/links/no-uuid", "", 404, R"({"error":"Not found"})"},
      {"GET", "/webhooks/no-uuid", "", 404, R"({"error":"Not found"})"},
      {"PATCH", "/webhooks/no-uuid", link, 404, R"({"error":"Not found"})"},
      {"DELETE", "/webhooks/no-uuid", "", 404, R"({"error":"Not found"})"},
  };
  // The same bad id has different answers by endpoint: reading a flow gives 500 with the record
  // error in its text, deleting one gives 404 "Flow not found", and the others give the plain 404.
  for (const auto& c : cases) {
    Answer a = Admin(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
  }
}

TEST_F(AdminRoutesTest, OnlyWritesThatReachTheTableDropTheCachedVariables) {
  // A null pointer means that no variables are cached; an empty map is still an entry.
  auto cached = [&] { return testing::Parts(*server).Store.CacheGetVars() != nullptr; };
  // An empty map is enough, as only the presence of the entry is tested. A failed ASSERT inside
  // the lambda leaves the lambda, not the test.
  auto fill = [&] { ASSERT_TRUE(testing::Parts(*server).Store.CacheSetVars(std::make_shared<const VarsMap>())); };
  // Gives the test a key that the endpoint's own check accepts and only the database refuses, so
  // both kinds of refusal can be told apart.
  ASSERT_TRUE(pool->Exec("ALTER TABLE variables ADD CONSTRAINT no_refused CHECK (key <> 'refused')"));
  fill();
  // Refused by the key check, or by the database: 422, nothing dropped.
  EXPECT_EQ(Admin("POST", "/vars", R"({"key":"a b","value":"v"})").status, 422);
  Answer refused = Admin("POST", "/vars", R"({"key":"refused","value":"v"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":"Failed to save variable"})");
  // The cache was filled once before both refused writes, so this one check covers the two of
  // them.
  EXPECT_TRUE(cached());

  Answer created = Admin("POST", "/vars", R"({"key":"ok","value":"v"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_FALSE(cached());
  const std::string id = Json::parse(created.body)["id"];
  // The successful create emptied the cache; without a new fill the next check could not show that
  // a refused update leaves it alone.
  fill();
  EXPECT_EQ(Admin("PATCH", "/vars/" + id, R"({"key":"refused","value":"v"})").status, 422);
  EXPECT_TRUE(cached());
  EXPECT_EQ(Admin("PATCH", "/vars/" + id, R"({"key":"ok","value":"w"})").status, 200);
  EXPECT_FALSE(cached());
  fill();
  // A valid id without a row: the delete runs but removes nothing, so the entry must stay.
  EXPECT_EQ(Admin("DELETE", "/vars/5b0f0f0e-1111-4222-8333-444455556666").status, 404);
  EXPECT_TRUE(cached());
  EXPECT_EQ(Admin("DELETE", "/vars/" + id).status, 200);
  EXPECT_FALSE(cached());
}

TEST_F(AdminRoutesTest, StoreItemDeleteDropsItsCacheEntry) {
  const std::string flow = db::Uuid::NewV4().ToString();
  ASSERT_TRUE(testing::Parts(*server).Store.StoreSet("app", "k::x", true, std::nullopt, R"({"n":1})", flow));
  ASSERT_TRUE(testing::Parts(*server).Store.StoreGet("app", "k::x", false, false).value());  // from the cache
  // The endpoint names the row by its id, while the cache is asked by prefix and key, so the
  // delete has to find its way from one to the other.
  auto rows = pool->Query("SELECT id::text FROM store WHERE prefix = 'app'");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(Admin("DELETE", "/stores/items/" + *rows->values[0][0]).status, 200);
  // The same call that succeeded before the delete; a leftover cache entry would make it succeed
  // again.
  EXPECT_FALSE(testing::Parts(*server).Store.StoreGet("app", "k::x", false, false).value());
  EXPECT_FALSE(testing::Parts(*server).Store.StoreGet("app", "k::x", true, true).value());
}

// The schedule answers tell each trigger's next run by the job scheduler's
// rules; the column itself stays empty.
TEST_F(AdminRoutesTest, ScheduleAnswersCarryTheNextRun) {
  InsertFlow(testing::kFlowA, "scheduled");
  const utils::TimePoint start = clock.Now();
  // The given fields follow the default "active":true, so the "off" trigger sends "active" twice
  // and relies on the later value winning.
  auto create = [&](const std::string& fields) {
    Answer a = Admin("POST", "/schedule", R"({"flow_id":")" + std::string(testing::kFlowA) + R"(","active":true,)" + fields + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return Json::parse(a.body);
  };
  const Json yearly = create(R"("name":"yearly","cron":"TZ=UTC 0 0 1 1 *")");
  const Json every = create(R"("name":"every","cron":"@every 1m")");
  // Whole seconds: the table keeps microseconds.
  const utils::TimePoint runAfter = std::chrono::floor<std::chrono::seconds>(start) + std::chrono::hours(2);
  const std::string after = utils::FormatTimeUtc(runAfter);
  const Json once = create(R"("name":"once","once":true,"run_after_ts":")" + after + R"(")");
  const Json off = create(R"("name":"off","cron":"* * * * *","active":false)");
  // The interval's first run is one interval after the scheduler takes its job.
  ASSERT_TRUE(Eventually([&] {
    // The scheduler files the job under the trigger's id, and it takes the job some time after the
    // create answer, hence the wait.
    return testing::Parts(*server).Schedules.JobScheduler()->GetJob(every["id"]).has_value();
  }));
  // Moved only after the job was taken, or its interval would start late. The expected run stays
  // at start plus 60 seconds; counting the minute from the time of the listing would give start
  // plus 80.
  clock.Advance(std::chrono::seconds(20));

  const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(start));
  // Midnight UTC on 1 January of the year after start: a start in May 2024 gives 2025-01-01.
  const utils::TimePoint newYear = std::chrono::sys_days((ymd.year() + std::chrono::years(1)) / 1 / 1);
  // A null time means no next run; a text that does not parse makes value() throw and fails the
  // test.
  auto nextRun = [](const Json& rec) -> std::optional<utils::TimePoint> {
    if (rec["ts_next_run"].is_null()) return std::nullopt;
    return utils::ParseTime(rec["ts_next_run"].get<std::string>()).value();
  };
  // Keyed by name to merge both lists, so a trigger missing from its list shows up in the size
  // check below.
  std::map<std::string, Json> listed;
  for (const char* list : {"/schedule/cron", "/schedule/once"}) {
    Answer a = Admin("GET", list);
    ASSERT_EQ(a.status, 200) << a.body;
    for (const Json& rec : Json::parse(a.body)) listed[rec["name"]] = rec;
  }
  // The inactive trigger is listed as well; it only has no next run.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(nextRun(listed["yearly"]), newYear);
  EXPECT_EQ(nextRun(listed["every"]), start + std::chrono::minutes(1));
  EXPECT_EQ(nextRun(listed["once"]), runAfter);
  EXPECT_EQ(nextRun(listed["off"]), std::nullopt);
  EXPECT_EQ(listed["once"]["run_after_ts"], once["run_after_ts"]);
  EXPECT_EQ(listed["off"]["cron"], off["cron"]);

  Answer one = Admin("GET", "/schedule/" + yearly["id"].get<std::string>());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(nextRun(Json::parse(one.body)), newYear);
  EXPECT_EQ(Scalar("SELECT count(*) FROM trigger_schedule WHERE ts_next_run IS NOT NULL"), "0");
}

}  // namespace
}  // namespace quelta::server
