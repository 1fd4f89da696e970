// The route tables over a started server and a real database: log-in, the
// bearer check, routing answers, flow endpoints and webhook runs.

#include <gtest/gtest.h>

#include "pkg/db/record.h"
#include "pkg/db/schema_user.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/httpserver/test_client.h"
#include "pkg/server/api/api.h"
#include "pkg/server/admin/session_token.h"
#include "pkg/server/test_server.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::server {
namespace {

using httpserver::testing::Answer;
using httpserver::testing::Fetch;
using httpserver::testing::Headers;

// SetUp starts the server and notes the admin port, which Call and Admin then use. Admin sends the
// token that LogIn stores, so a test has to call LogIn before its first Admin request.
class RoutesTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip in the base class ends only its own SetUp, so it has to be checked here, or the
    // server would be started all the same.
    if (IsSkipped()) return;
    // Options count only when set before Started(). The token tests sign with this same key to get
    // past the signature check.
    opts.JwtSigningSecretBytes = "test-signing-key";
    if (opts_ip_header) opts.HttpIpHeaderAdmin = "X-Real-Ip";
    Started();
    // The port is 0 until the listener is bound, so it is polled and read only afterwards.
    ASSERT_TRUE(Eventually([&] { return testing::Parts(*server).Http.Admin().port() != 0; }));
    port = testing::Parts(*server).Http.Admin().port();
  }

  Answer Call(const std::string& method, const std::string& target, Headers headers = {}, std::string body = {}) {
    // An empty body gets no content type. A test that wants one with an empty body has to call
    // Fetch itself.
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return Fetch(port, method, target, headers, body);
  }
  Answer Admin(const std::string& method, const std::string& target, std::string body = {}) {
    return Call(method, "/api/admin" + target, {{"Authorization", "Bearer " + token}}, std::move(body));
  }

  // Adds a user (bcrypt cost 14: about a second) and logs in as that user.
  void LogIn() {
    db::SchemaUser u;
    u.Username = "admin";
    u.Password = "secret-password";
    auto ok = db::Create(*pool, u);
    // A failed ASSERT leaves this helper, not the calling test, which then goes on with an empty
    // token.
    ASSERT_TRUE(ok) << ok.error().message;
    // The id is known only after Create, which fills it in.
    user_id = u.Id.ToString();
    Answer a = Call("POST", "/api/public/authenticate", {}, R"({"username":"admin","password":"secret-password"})");
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = Json::parse(a.body);
    EXPECT_EQ(j["id"], user_id);
    EXPECT_EQ(j["username"], "admin");
    token = j["token"].get<std::string>();
  }

  // An empty reason counts all events of the type. A failed query gives -1, which matches no
  // expected count, so a polling caller simply tries again.
  int64_t EventCount(const std::string& type, const std::string& reason = "") {
    auto n = db::QueryInt(*pool,
                          "SELECT count(*) FROM event WHERE event_type = $1 AND ($2 = '' OR data->>'reason' = $2)",
                          {type, reason});
    return n ? *n : -1;
  }

  uint16_t port = 0;
  std::string token, user_id;
  // Read by SetUp, so a derived fixture has to set it before calling this class's SetUp.
  bool opts_ip_header = false;  // the admin listener takes the client from X-Real-Ip
};

TEST_F(RoutesTest, LogInAnswersAndEvents) {
  LogIn();
  // Polled rather than read once, since the event may reach the table after the answer has reached
  // the client.
  EXPECT_TRUE(Eventually([&] { return EventCount("auth.ok") == 1; }));

  // A wrong password and an unknown name get the same answer, so a client cannot tell which names
  // exist; the event reasons checked below do tell them apart.
  struct Case {
    std::string body, content_type;
    std::string want;
  } cases[] = {
      {R"({"username":"admin","password":"wrong"})", "application/json", R"({"error":"authentication failed"})"},
      {R"({"username":"nobody","password":"x"})", "application/json", R"({"error":"authentication failed"})"},
      {R"({"username":"admin","password":""})", "application/json",
       R"({"error":"no username and/or password provided"})"},
      {"username=admin", "text/plain", R"("Unprocessable Entity")"},
  };
  for (const auto& c : cases) {
    Answer a = Fetch(port, "POST", "/api/public/authenticate", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(a.status, 401) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
  }
  EXPECT_TRUE(Eventually([&] { return EventCount("auth.error", "invalid password") == 1; }));
  EXPECT_TRUE(Eventually([&] { return EventCount("auth.error", "invalid username") == 1; }));
  // Exact only because both expected events were waited for first: one for the wrong password and
  // one for the unknown name.
  EXPECT_EQ(EventCount("auth.error"), 2);  // the empty password raised none

  Answer refreshed = Admin("GET", "/token/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_TRUE(Eventually([&] { return EventCount("auth.renew") == 1; }));
}

TEST_F(RoutesTest, BearerCheckRefusals) {
  LogIn();
  // The token times are set relative to the fixture's clock, which the test controls, and not to
  // the system time.
  const auto now = clock.Now();
  // Built by hand, as SignSessionToken is used here for the tokens the server should accept by
  // algorithm. The signature part is mere filler: the expected answer names the signing method, so
  // the check stops before it.
  auto hs256 = [&] {
    std::string head = utils::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = utils::Base64UrlEncode(R"({"uid":"xy"})");  // 12 bytes: no padding, which tokens never carry
    return head + "." + body + ".c2ln";
  }();
  // Issued two hours ago and expired one hour ago, but signed with the right key, so expiry is its
  // only flaw.
  auto expired = *SignSessionToken(user_id, now - std::chrono::hours(2), now - std::chrono::hours(1),
                                   opts.JwtSigningSecretBytes);
  // Valid in time and form; only the key differs.
  auto other_key = *SignSessionToken(user_id, now, now + std::chrono::hours(1), "another-key");
  // Signed and timed correctly for a user id that has no row. It passes the token checks and fails
  // at the user, hence the different answer in the table.
  auto ghost = *SignSessionToken("0b8a4b0e-5f55-4f3c-9a55-2f2d8c2d7a99", now, now + std::chrono::hours(1),
                                 opts.JwtSigningSecretBytes);
  // Compared as prefixes, because some of the answers go on after the part given here.
  struct Case {
    std::string header;
    std::string want_prefix;
  } cases[] = {
      {"", R"({"error":"Unauthorized: missing or malformed JWT"})"},
      {"Bearer ", R"({"error":"Unauthorized: missing or malformed JWT"})"},
      {"Bearer " + hs256, R"({"error":"Unauthorized: unexpected jwt signing method: expected: \"HS512\": got: \"HS256\"")"},
      {"Bearer " + expired, R"({"error":"Unauthorized: token has invalid claims: token is expired")"},
      {"Bearer " + other_key, R"({"error":"Unauthorized: token signature is invalid")"},
      {"Bearer " + ghost, R"({"error":"authentication failed"})"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.header.empty()) h.push_back({"Authorization", c.header});
    Answer a = Fetch(port, "GET", "/api/admin/token/refresh", h);
    EXPECT_EQ(a.status, 401) << c.header;
    EXPECT_TRUE(a.body.starts_with(c.want_prefix)) << a.body;
  }
  // The scheme is read in any case; a path no admin route serves ends in the default 404.
  EXPECT_EQ(Fetch(port, "GET", "/api/admin/token/refresh", {{"Authorization", "bearer " + token}}).status, 200);
  Answer missing = Admin("GET", "/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Cannot GET /api/admin/nothing-here");
  // The same unknown path without a token gives 401 and not 404, so the bearer check comes before
  // the search for a route.
  EXPECT_EQ(Fetch(port, "GET", "/api/admin/nothing-here").status, 401);
}

TEST_F(RoutesTest, RoutingAnswers) {
  // The path exists for POST alone, which makes this a 405 with an Allow header instead of a 404.
  Answer not_allowed = Fetch(port, "GET", "/api/public/authenticate");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.Header("Allow").value_or(""), "POST");
  EXPECT_EQ(Fetch(port, "GET", "/no/such/path").body, "Cannot GET /no/such/path");
  // A link key serves the compiled-in web-flow page; HEAD answers the same without a body.
  Answer page = Fetch(port, "GET", "/l/some-key");
  // No link with this key was created: the page is served for it all the same.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body;
  Answer head = Fetch(port, "HEAD", "/l/some-key");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The page's tree itself is served under /l/, its index for the directory.
  EXPECT_EQ(Fetch(port, "GET", "/l/").body, page.body);
  // A webhook key with a dot reaches the handler (the constraint is unanchored).
  EXPECT_EQ(Fetch(port, "GET", "/w/a.b").body, R"({"error":"Not found"})");
}

// Log-in guessing behind a proxy that names the client in X-Real-Ip.
class LogInThrottleTest : public RoutesTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which copies the flag into the options and starts the
    // server.
    opts_ip_header = true;
    RoutesTest::SetUp();
  }
};

TEST_F(LogInThrottleTest, FailuresLockTheUserNameAtThatAddressOnly) {
  LogIn();
  // A cheap hash, so the guesses below take no seconds each.
  auto cheap = utils::HashPassword("secret-password", 4);
  ASSERT_TRUE(cheap.has_value());
  // Written by SQL because the value is already a hash, whereas LogIn hands db::Create the plain
  // password.
  ASSERT_TRUE(pool->Exec("UPDATE users SET password = $1 WHERE username = 'admin'", {*cheap}).has_value());
  // The address travels in the header, so one test client can play several.
  auto attempt = [&](const std::string& ip, const std::string& user, const std::string& password) {
    return Fetch(port, "POST", "/api/public/authenticate", {{"Content-Type", "application/json"}, {"X-Real-Ip", ip}},
                 Json{{"username", user}, {"password", password}}.dump());
  };
  const std::string guesser = "203.0.113.7";
  // Five failures are still answered as ordinary refusals; the sixth attempt is the first to meet
  // the lock.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(guesser, "admin", "guess").status, 401) << i;
  // While the lock holds, the right password is refused like a wrong one. Both answers name 60
  // seconds, as the clock stands still between them.
  for (const char* password : {"guess", "secret-password"}) {
    Answer locked = attempt(guesser, "admin", password);
    EXPECT_EQ(locked.status, 429) << password;
    EXPECT_EQ(locked.body, R"({"error":"too many failed log-in attempts, try again later"})");
    EXPECT_EQ(locked.Header("Retry-After"), "60");
  }
  // The user logs in from elsewhere; another name from the guesser's address is not locked.
  EXPECT_EQ(attempt("198.51.100.1", "admin", "secret-password").status, 200);
  // The lock belongs to the pair of name and address, so changing either one of them is enough to
  // get an ordinary answer.
  EXPECT_EQ(attempt(guesser, "nobody", "guess").status, 401);

  // 59 of the 60 seconds have passed, which leaves 1. The refused attempts in between have not
  // started the wait again.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(attempt(guesser, "admin", "secret-password").Header("Retry-After"), "1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(attempt(guesser, "admin", "secret-password").status, 200);
  // The success forgot the failures: a wrong password is one failure again.
  EXPECT_EQ(attempt(guesser, "admin", "guess").status, 401);
  // Had the five earlier failures still counted, the wrong password just before would have brought
  // the lock back and this would be 429.
  EXPECT_EQ(attempt(guesser, "admin", "secret-password").status, 200);
}

class WebhookRunTest : public RoutesTest {
 protected:
  // Creates, activates and hooks up a task flow whose one node sets the HTTP
  // status `http` and the output {"answer": 42}.
  std::string MakeFlow(const std::string& http) {
    using namespace engine2::testing;
    // The id "x" is no UUID and need not be one: without preserve_id the create endpoint replaces
    // it, and the real id is read from the answer.
    flow::TFlow f = TaskFlow("x", {Level("l1", 1)},
                             {TaskNode("n1", "l1", 1,
                                       Json::array({Json{{"status", "ok"}, {"message", ""}, {"http", http}},
                                                    Json{{"output", {{"answer", 42}}}}}))});
    f.Name = "flow " + http;
    Answer created = Admin("POST", "/flow", Json{{"definition", Json::parse(flow::ToJson(f))}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id = Json::parse(created.body)["id"];
    Answer activated = Admin("GET", "/flow/activate/" + id);
    EXPECT_EQ(activated.status, 200) << activated.body;
    // The first activation of a new flow gives revision 1.
    EXPECT_EQ(Json::parse(activated.body)["active_revision"], 1);
    // Activating again is refused on the stored state and changes nothing.
    EXPECT_EQ(Admin("GET", "/flow/activate/" + id).body, R"({"error":"Already active"})");
    return id;
  }
  // Inserts the row directly, bypassing the admin endpoint and its checks of token and output.
  void AddWebhook(const std::string& key, const std::string& flowId, const std::string& token,
                  const std::string& output) {
    db::SchemaWebhook w;
    w.Key = key;
    w.FlowID = *db::Uuid::Parse(flowId);
    w.AuthToken = token;
    w.Output = output;
    auto ok = db::Create(*pool, w);
    ASSERT_TRUE(ok) << ok.error().message;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it is there for the
  // whole of a test.
  engine2::testing::TestNodeTypes types;
};

TEST_F(WebhookRunTest, RunsTheActiveFlow) {
  LogIn();
  std::string id404 = MakeFlow("404");
  std::string id302 = MakeFlow("302");
  AddWebhook("open", id404, "", "flow");
  AddWebhook("guarded", id404, "0123456789abcdef", "flow");
  AddWebhook("quiet", id302, "", "none");

  Answer open = Call("POST", "/w/open?x=1", {}, R"({"a":1})");
  // This 404 is the status set by the flow, not a missing webhook; the body with the flow's output
  // shows that it ran.
  EXPECT_EQ(open.status, 404);
  EXPECT_EQ(open.body, R"({"answer":42})");

  // Here 404 again means that the flow ran. The scheme must be written "Bearer", unlike in the
  // admin check, and a wrong header is not made good by the right token in the query.
  struct Case {
    Headers headers;
    std::string query;
    int want;
  } cases[] = {
      {{{"Authorization", "Bearer 0123456789abcdef"}}, "", 404},
      {{{"Authorization", "bearer 0123456789abcdef"}}, "", 401},
      {{}, "?auth_token=0123456789abcdef", 404},
      {{{"Authorization", "Bearer wrong"}}, "?auth_token=0123456789abcdef", 401},
      {{}, "", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(Fetch(port, "GET", "/w/guarded" + c.query, c.headers).status, c.want);

  Answer quiet = Fetch(port, "GET", "/w/quiet");
  EXPECT_EQ(quiet.status, 200);  // 302 is not taken
  // The output "none" keeps {"answer":42} out of the body although the flow produced it.
  EXPECT_EQ(quiet.body, "");

  // Sent with Fetch, since Call would leave out the content type for an empty body.
  Answer bad = Fetch(port, "POST", "/w/open", {{"Content-Type", "application/json"}}, "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid input. Request body should contain valid JSON"})");

  // A deactivated flow no longer answers its webhook.
  EXPECT_EQ(Admin("GET", "/flow/deactivate/" + id404).status, 200);
  // The same key answered with the flow's output earlier in this test, so nothing kept from that
  // run may go on serving it.
  EXPECT_EQ(Fetch(port, "GET", "/w/open").body, R"({"error":"Not found"})");
}

}  // namespace
}  // namespace quelta::server

namespace quelta::server {
namespace {

// Alternates admin changes with webhook calls, so that each call shows whether the change before
// it took effect at once.
TEST_F(WebhookRunTest, WebhookCrudRefreshesTheCache) {
  LogIn();
  // With 201 as the flow's status, a 201 from /w/ means that the flow ran.
  std::string flow = MakeFlow("201");
  auto body = [&](const std::string& key, const std::string& token) {
    return Json{{"key", key}, {"flow_id", flow}, {"auth_token", token}, {"output", "flow"}}.dump();
  };
  // Five characters are too few for a token. The refusal must also leave no row, or creating "k1"
  // below would fail as a duplicate.
  Answer short_token = Admin("POST", "/webhooks", body("k1", "12345"));
  EXPECT_EQ(short_token.status, 422);
  EXPECT_EQ(Admin("POST", "/webhooks", Json{{"key", "k0"}, {"flow_id", flow}, {"output", "last"}}.dump()).body,
            R"({"error":"Failed to create webhook: invalid output type"})");

  Answer created = Admin("POST", "/webhooks", body("k1", ""));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Json::parse(created.body)["id"];
  EXPECT_EQ(Admin("POST", "/webhooks", body("k1", "")).body, R"({"error":"A webhook with this key already exists"})");
  EXPECT_EQ(Fetch(port, "GET", "/w/k1").status, 201);  // cached now

  // Changes key and token in one request, so the two calls after it can check each separately: the
  // old key is unknown, and the new one asks for a token.
  Json patch = Json::parse(body("k2", "0123456789abcdef"));
  patch["id"] = id;
  EXPECT_EQ(Admin("PATCH", "/webhooks/" + id, patch.dump()).status, 200);
  EXPECT_EQ(Fetch(port, "GET", "/w/k1").status, 404);  // the old key is gone at once
  EXPECT_EQ(Fetch(port, "GET", "/w/k2").status, 401);  // the new row carries the token
  // The length rule holds for updates too, but for a given token only: the empty one that follows
  // is accepted and opens the webhook again.
  patch["auth_token"] = "short";
  EXPECT_EQ(Admin("PATCH", "/webhooks/" + id, patch.dump()).status, 422);
  patch["auth_token"] = "";
  EXPECT_EQ(Admin("PATCH", "/webhooks/" + id, patch.dump()).status, 200);
  EXPECT_EQ(Fetch(port, "GET", "/w/k2").status, 201);  // an explicitly empty token clears it

  // One row: the refused creations left none behind, and the updates changed the row instead of
  // adding another.
  EXPECT_EQ(Json::parse(Admin("GET", "/webhooks").body).size(), 1u);
  // The webhook still points at the flow, so its foreign key stops the delete. Once the webhook is
  // gone the same request succeeds, even though the flow was never deactivated.
  Answer blocked = Admin("DELETE", "/flow/" + flow);
  EXPECT_EQ(blocked.body, R"({"error":"Delete failed, remove webhook associations first"})");
  EXPECT_EQ(Admin("DELETE", "/webhooks/" + id).body, "OK");
  EXPECT_EQ(Admin("DELETE", "/webhooks/" + id).body, R"({"error":"Not found"})");
  EXPECT_EQ(Admin("DELETE", "/flow/" + flow).body, R"({"ok":true})");
  EXPECT_EQ(Admin("DELETE", "/flow/" + flow).body, R"({"error":"Flow not found"})");
}

}  // namespace
}  // namespace quelta::server

namespace quelta::server {
namespace {

TEST_F(WebhookRunTest, TestRunsAndQueries) {
  LogIn();
  using namespace engine2::testing;
  // Posts the definition straight to the test endpoint; the flow is neither saved nor activated,
  // so repeating the same id causes no conflict.
  auto run = [&](Json actions) {
    flow::TFlow f = TaskFlow(testing::kFlowA, {Level("l1", 1)}, {TaskNode("n1", "l1", 1, std::move(actions))});
    return Admin("POST", "/flow/run/task",
                 Json{{"definition", Json::parse(flow::ToJson(f))}, {"data", {{"x", 1}}}}.dump());
  };
  Answer ok = run(Json::array({Json{{"status", "ok"}, {"message", "m"}, {"http", "404"}}}));
  // The flow's own 404 is only reported in status_http; the request itself answers 200, unlike a
  // webhook call, which takes over the flow's status.
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = Json::parse(ok.body);
  // Pins the number of members, so adding or dropping one in the handler's answer has to be
  // matched here.
  EXPECT_EQ(j.size(), 9u);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["status_message"], "m");
  EXPECT_EQ(j["status_http"], "404");
  EXPECT_TRUE(j["trace"].is_array());

  Answer failed = run(Json::array({Json{{"fail", "boom"}}}));
  // The node failed after the run had begun, so this is the full answer with status 400, not the
  // 422 of a rejected flow.
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(Json::parse(failed.body)["error"].get<std::string>().starts_with("Execution error: ")) << failed.body;

  EXPECT_EQ(Admin("GET", "/flow/search/nodes?q=ab").body, R"({"error":"query must be 3-100 characters"})");
  // Long enough to pass the length check, but the open parenthesis makes it an invalid regular
  // expression, which shows up only in the database.
  EXPECT_TRUE(Admin("GET", "/flow/search/nodes?q=abc(").body.starts_with(R"({"error":"Search failed: )"));
  // This flow was never stored. Reading it answers 500 while activating it answers 404, each as
  // its handler words a missing row.
  EXPECT_EQ(Admin("GET", "/flow/" + std::string(testing::kFlowB)).status, 500);
  EXPECT_EQ(Admin("GET", "/flow/activate/" + std::string(testing::kFlowB)).body, R"({"error":"Not found"})");
}

}  // namespace
}  // namespace quelta::server

namespace quelta::server {
namespace {

// A bare request with a type and a body, so ReadBody can be tested without a server or a database.
httpserver::Request BodyOf(std::string_view content_type, std::string body) {
  httpserver::Request r;
  r.headers.push_back({"Content-Type", content_type});
  r.body = std::move(body);
  return r;
}

TEST(ReadBodyTest, DecodesByContentType) {
  // In the wanted values a braced list whose elements are all pairs starting with a text becomes
  // an object, and other lists become arrays: {{"a", {1, 2}}} is {"a":[1,2]}.
  struct Case {
    std::string_view type;
    std::string body;
    Json want;
  } cases[] = {
      {"application/json", R"({"a":[1,2]})", {{"a", {1, 2}}}},
      {"application/vnd.api+json; charset=utf-8", "[true]", {true}},
      {"application/x-www-form-urlencoded", "a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      // XML: the root's children by name, texts as texts, repeated names as lists,
      // attributes as members; declarations and comments are skipped.
      {"text/xml", "<?xml version=\"1.0\"?><!-- c --><r><a>1</a><b> x </b></r>", {{"a", "1"}, {"b", "x"}}},
      {"Application/XML; charset=utf-8", "<r id=\"7\"><i>1</i><i>2</i><n><m>z</m></n></r>",
       {{"id", "7"}, {"i", {"1", "2"}}, {"n", {{"m", "z"}}}}},
      {"text/xml", "<r>only text</r>", Json::object()},
      {"text/xml", "<r a='q&gt;'><e/></r>", {{"a", "q>"}, {"e", ""}}},
  };
  for (const auto& c : cases) {
    auto got = ReadBody(BodyOf(c.type, c.body));
    ASSERT_TRUE(got) << c.body << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

// The declared type decides, not the content: {} is valid JSON but is refused as text/plain.
TEST(ReadBodyTest, Refusals) {
  struct Case {
    std::string_view type;
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {"text/plain", "{}", "Unprocessable Entity"},
      {"application/octet-stream", "{}", "Unprocessable Entity"},
      {"text/xml", "<r><a>1</r>", "invalid XML body: "},
      {"text/xml", "", "invalid XML body: "},
      // Deep nesting is refused before the parser recurses into it, also when quoted
      // attribute values hide a "/>".
      {"application/xml", [] {
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "<a>";
         return deep;
       }(), "XML body nested too deeply"},
      {"application/xml", [] {
         std::string deep;
         // The "/>" inside the quotes does not close the element. A depth count that took it for
         // an empty element would stay near zero and let all 65 levels through.
         for (int i = 0; i < 65; ++i) deep += "<a x=\"/>\">";
         return deep;
       }(), "XML body nested too deeply"},
  };
  for (const auto& c : cases) {
    auto got = ReadBody(BodyOf(c.type, c.body));
    // Cut to 40 characters because the deepest body is 300,000 characters long and would flood the
    // failure message.
    ASSERT_FALSE(got) << c.body.substr(0, 40);
    EXPECT_TRUE(got.error().message.starts_with(c.want_prefix)) << got.error().message;
  }
  // The other side of the limit: 64 levels are accepted, while the 65 above are refused.
  std::string ok_depth;
  for (int i = 0; i < 64; ++i) ok_depth += "<a>";
  ok_depth += "x";
  for (int i = 0; i < 64; ++i) ok_depth += "</a>";
  EXPECT_TRUE(ReadBody(BodyOf("text/xml", ok_depth)));
}

}  // namespace
}  // namespace quelta::server
