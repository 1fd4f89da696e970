// Log-in, the bearer-token check in front of the admin API and the token refresh, over
// HTTP against the real program; the events they record are read from the database.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

using testing::ServerProcess;

// LogIn returns the raw response, so each test judges status and body itself, and Events reads
// what the server recorded. The server and its database are shared by all tests of the program, so
// rows left by one test are visible to the next.
class Auth : public E2eTest {
 protected:
  static HttpResponse LogIn(const std::string& content_type, const std::string& body) {
    HttpHeaders headers;
    // An empty content type adds no header at all, which the "no content type" case relies on.
    if (!content_type.empty()) headers.push_back({"Content-Type", content_type});
    return Admin("POST", "/api/public/authenticate", headers, body);
  }

  // The data of the events of `type` whose data names `username`, oldest first.
  static std::vector<Json> Events(const std::string& type, const std::string& username) {
    std::vector<Json> out;
    // The cast to text lets Json::parse read the column. Every Sql call opens a new connection, so
    // polling with Events sees rows committed since the last look.
    for (const auto& row : Sql("SELECT data::text FROM event WHERE event_type = $1 AND data->>'username' = $2 "
                               "AND kind = 'sys' AND persistent ORDER BY \"timestamp\"",
                               {type, username}))
      out.push_back(Json::parse(row[0].as<std::string>()));
    return out;
  }
};

TEST_F(Auth, LogInAnswersATokenRecordsTheEventAndStampsTheUser) {
  // Taken before the request, so it bounds "iat" from below. If the log-in happens at second 1000,
  // "iat" is 995, which lies between 1000 - 6 and 1000 - 4; the spare second on each side absorbs
  // rounding.
  const int64_t before = UnixNow();
  HttpResponse r = LogIn("application/json",
                         Json{{"username", ServerProcess::kUsername}, {"password", ServerProcess::kPassword}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  Json j = BodyJson(r);
  // Read once, without polling: the log-in time has to be in the database when the answer arrives,
  // whereas the event further down may come later.
  auto user = Sql("SELECT id::text, last_login_at IS NOT NULL FROM users WHERE username = $1", {"admin"});
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(j["id"], user[0][0].as<std::string>());
  EXPECT_EQ(j["username"], "admin");
  EXPECT_TRUE(user[0][1].as<bool>());
  // Exactly id, username and token; an additional field in the answer fails here.
  EXPECT_EQ(j.size(), 3u);

  // An HS512 token whose "iat" and "nbf" lie 5 seconds back and whose lifetime is the
  // default four hours; it opens the admin API at once.
  const std::string token = j["token"];
  Json claims = TokenClaims(token);
  EXPECT_EQ(claims["uid"], j["id"]);
  EXPECT_EQ(claims["iat"], claims["nbf"]);
  EXPECT_GE(claims["iat"].get<int64_t>(), before - 6);
  EXPECT_LE(claims["iat"].get<int64_t>(), UnixNow() - 4);
  // "exp" counts from the moment of issue but "iat" from 5 seconds earlier, so the distance is
  // 14400 + 5 = 14405 seconds.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 4 * 3600 + 5);
  EXPECT_EQ(claims.size(), 4u);
  EXPECT_EQ(Admin("GET", "/api/admin/flow", {{"Authorization", "Bearer " + token}}).status, 200);

  ASSERT_TRUE(Eventually([] { return !Events("auth.ok", "admin").empty(); }));
  // Events sorts oldest first, so back() is the newest log-in, whatever earlier tests have
  // recorded for the same user.
  Json event = Events("auth.ok", "admin").back();
  EXPECT_EQ(event["ip"], "127.0.0.1");
  EXPECT_TRUE(event["exp"].is_string() && !event["exp"].get<std::string>().empty()) << event;
}

// The user names tie events to cases: "ghost-e2e" and "nobody-e2e" occur in one case each. "admin"
// occurs in three, but only the wrong password may leave an event, because the two bodies with an
// unusable content type are refused before the password counts.
TEST_F(Auth, LogInFailuresAnswer401AndRecordTheirReason) {
  struct Case {
    std::string name, content_type, body;
    // Compared with the whole body. The raw strings include the quotes, since that answer is a
    // bare JSON string and not an error object.
    std::string want_body;
  } cases[] = {
      {"wrong password", "application/json", R"({"username":"admin","password":"wrong"})",
       ApiError("authentication failed")},
      {"unknown user", "application/json", R"({"username":"ghost-e2e","password":"whatever"})",
       ApiError("authentication failed")},
      {"empty password", "application/json", R"({"username":"nobody-e2e","password":""})",
       ApiError("no username and/or password provided")},
      {"no user name", "application/json", R"({"password":"x"})", ApiError("no username and/or password provided")},
      {"no content type", "", R"({"username":"admin","password":"x"})", R"("Unprocessable Entity")"},
      {"plain text", "text/plain", R"({"username":"admin","password":"x"})", R"("Unprocessable Entity")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = LogIn(c.content_type, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, c.want_body);
  }
  // A body that is no JSON answers the reader's error as a JSON string.
  HttpResponse broken = LogIn("application/json", "{\"username\":");
  EXPECT_EQ(broken.status, 401);
  // BodyJson gives null for a body that does not parse, so is_string also proves that the answer
  // is valid JSON.
  EXPECT_TRUE(BodyJson(broken).is_string()) << broken.body;

  // The two refusals tell their reason only through the event; the empty password and
  // the unreadable bodies record nothing.
  ASSERT_TRUE(Eventually([] { return !Events("auth.error", "ghost-e2e").empty(); }));
  ASSERT_TRUE(Eventually([] { return !Events("auth.error", "admin").empty(); }));
  // An exact list: a second event or an additional field fails. Both events have to be awaited
  // first, or a late one would look like a missing one.
  EXPECT_EQ(Events("auth.error", "ghost-e2e"),
            (std::vector<Json>{{{"username", "ghost-e2e"}, {"ip", "127.0.0.1"}, {"reason", "invalid username"}}}));
  EXPECT_EQ(Events("auth.error", "admin"),
            (std::vector<Json>{{{"username", "admin"}, {"ip", "127.0.0.1"}, {"reason", "invalid password"}}}));
  EXPECT_TRUE(Events("auth.error", "nobody-e2e").empty());
  // Counts without the user name filter, so it also catches events that Events cannot find because
  // they carry no name. It covers the whole table, so a test that runs earlier in this program
  // must not leave an "auth.error" row.
  EXPECT_EQ(Sql("SELECT count(*) FROM event WHERE event_type = 'auth.error'")[0][0].as<int>(), 2);
}

TEST_F(Auth, LogInReadsFormAndXmlBodies) {
  // Goes into the XML bodies unescaped, so it must not contain "<" or "&"; the form body has it
  // percent-encoded.
  const std::string password = ServerProcess::kPassword;
  // The cases also show that the media type is matched in any case and with parameters after it,
  // and that the name of the XML root element does not matter.
  struct Case {
    std::string content_type, body;
  } cases[] = {
      {"application/x-www-form-urlencoded", "username=admin&password=" + testing::UrlEncode(password)},
      {"Application/XML; charset=utf-8",
       "<?xml version=\"1.0\"?><AuthRequest><username>admin</username><password>" + password +
           "</password></AuthRequest>"},
      {"text/xml", "<login><username>admin</username><password>" + password + "</password></login>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    HttpResponse r = LogIn(c.content_type, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(BodyJson(r)["username"], "admin");
  }
  // XML that does not parse is the reader's failure, as a JSON string.
  HttpResponse broken = LogIn("text/xml", "<login><username>admin</login>");
  EXPECT_EQ(broken.status, 401);
  EXPECT_TRUE(BodyJson(broken).is_string()) << broken.body;
}

// Deep nesting, however it is disguised, is refused by the body reader; the server
// lives on (it once crashed on the second body).
TEST_F(Auth, LogInRefusesDeeplyNestedXml) {
  // The apostrophes sit inside tag names. A depth check that took them for a pair of quotes would
  // see all the tags between them as one quoted value and count no nesting.
  std::string deep, disguised = "<a'>";
  // 100000 tags that are never closed, 300000 characters in all.
  for (int i = 0; i < 100000; ++i) deep += "<b>";
  disguised += deep + "<c'>x";
  for (const std::string& body : {deep, disguised}) {
    HttpResponse r = LogIn("application/xml", body);
    EXPECT_EQ(r.status, 401) << r.body.substr(0, 200);
    EXPECT_TRUE(BodyJson(r).is_string()) << r.body.substr(0, 200);
  }
  // Only the plain body has its message pinned; for the disguised one any JSON string will do.
  EXPECT_EQ(BodyJson(LogIn("application/xml", deep)), "XML body nested too deeply");
  // A normal log-in afterwards shows that the process still serves requests.
  HttpResponse after = LogIn("application/json",
                             Json{{"username", ServerProcess::kUsername}, {"password", ServerProcess::kPassword}}.dump());
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(Auth, BearerCheckRefusals) {
  // Signing with the server's own key leaves each forged token with just the one defect its case
  // names.
  const std::string key = ServerProcess::JwtSecretBytes();
  // A user whose token is valid until the row goes.
  const std::string gone_id =
      Sql("INSERT INTO users (username, password) VALUES ('gone-e2e', 'x') RETURNING id::text")[0][0].as<std::string>();
  auto claims = [](const std::string& uid, int64_t issued, int64_t expires) {
    return Json{{"uid", uid}, {"iat", issued}, {"nbf", issued}, {"exp", expires}};
  };
  // The id of the logged-in user, so the forged tokens name a user who exists.
  const std::string uid = BodyJson(Api("GET", "/token/refresh"))["id"];
  const std::string gone = ForgeToken("HS512", claims(gone_id, UnixNow(), UnixNow(std::chrono::hours(1))), key);
  // The token must work before the row is deleted; otherwise the later refusal would not show that
  // the deletion caused it.
  ASSERT_EQ(Admin("GET", "/api/admin/flow", {{"Authorization", "Bearer " + gone}}).status, 200);
  Sql("DELETE FROM users WHERE id = $1", {gone_id});

  struct Case {
    std::string name, header;
    // ApiError gives a complete body, closing brace included. The shorter prefixes stop after
    // "Unauthorized: " where the rest of the wording is left open.
    std::string want_prefix;
  } cases[] = {
      {"no header", "", ApiError("Unauthorized: missing or malformed JWT")},
      {"scheme only", "Bearer ", ApiError("Unauthorized: missing or malformed JWT")},
      {"other scheme", "Basic YWRtaW46eA==", ApiError("Unauthorized: missing or malformed JWT")},
      {"not a token", "Bearer not-a-token", R"({"error":"Unauthorized: )"},
      {"HS256", "Bearer " + ForgeToken("HS256", claims(uid, UnixNow(), UnixNow(std::chrono::hours(1))), key),
       R"({"error":"Unauthorized: unexpected jwt signing method: expected: \"HS512\": got: \"HS256\""})"},
      {"expired", "Bearer " + ForgeToken("HS512", claims(uid, UnixNow(-std::chrono::hours(2)), UnixNow(-std::chrono::seconds(2))), key),
       R"({"error":"Unauthorized: )"},
      {"not yet valid",
       "Bearer " + ForgeToken("HS512", claims(uid, UnixNow(std::chrono::hours(1)), UnixNow(std::chrono::hours(2))), key),
       R"({"error":"Unauthorized: )"},
      {"other key", "Bearer " + ForgeToken("HS512", claims(uid, UnixNow(), UnixNow(std::chrono::hours(1))), "other-key"),
       ApiError("Unauthorized: token signature is invalid")},
      {"deleted user", "Bearer " + gone, ApiError("authentication failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders headers;
    if (!c.header.empty()) headers.push_back({"Authorization", c.header});
    // Sent through Admin, because Api would add a valid token of its own.
    HttpResponse r = Admin("GET", "/api/admin/token/refresh", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(r.body.starts_with(c.want_prefix)) << r.body;
  }
  // The expiry is checked without leeway and named.
  HttpResponse expired = Admin(
      "GET", "/api/admin/flow",
      {{"Authorization", "Bearer " + ForgeToken("HS512", claims(uid, UnixNow(-std::chrono::hours(2)),
                                                                UnixNow(-std::chrono::seconds(2))),
                                                key)}});
  // The token ran out two seconds before it was sent, so a leeway of even a few seconds would let
  // it in.
  EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;

  // The scheme is read in any case and blanks around the token are dropped.
  EXPECT_EQ(Admin("GET", "/api/admin/flow", {{"Authorization", "bEaReR   " + Token() + "  "}}).status, 200);
  // The check covers paths that no admin route serves: 401 without a token, the
  // default 404 with one.
  EXPECT_EQ(Admin("GET", "/api/admin/nothing-here").status, 401);
  HttpResponse missing = Api("GET", "/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Cannot GET /api/admin/nothing-here");
}

TEST_F(Auth, RefreshIssuesANewTokenAndKeepsTheOldOne) {
  // Fetched before the sleep, because Token() may log in only at this call. Identical claims and
  // key give an identical HS512 token, so a refresh within the same second could return the same
  // text.
  const std::string old_token = Token();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new "exp" second
  HttpResponse r = Api("GET", "/token/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = BodyJson(r);
  EXPECT_EQ(j["username"], "admin");
  const std::string fresh = j["token"];
  EXPECT_NE(fresh, old_token);
  EXPECT_GT(TokenClaims(fresh)["exp"].get<int64_t>(), TokenClaims(old_token)["exp"].get<int64_t>());
  EXPECT_EQ(Admin("GET", "/api/admin/flow", {{"Authorization", "Bearer " + fresh}}).status, 200);
  // A refresh revokes nothing: the old token stays valid until its own expiry.
  EXPECT_EQ(Admin("GET", "/api/admin/flow", {{"Authorization", "Bearer " + old_token}}).status, 200);
  ASSERT_TRUE(Eventually([] { return !Events("auth.renew", "admin").empty(); }));
  // The newest of possibly several events, since BearerCheckRefusals refreshes a token too.
  Json event = Events("auth.renew", "admin").back();
  EXPECT_EQ(event["ip"], "127.0.0.1");
  EXPECT_TRUE(event.contains("exp"));
}

}  // namespace
}  // namespace quelta::e2e
