// Settings that change what the server answers: behind a proxy the client address
// comes from the configured header of each listener, CORS answers preflights and marks
// answers, and the token lifetime is the configured one. This suite runs a server of its own.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

using testing::ServerProcess;

// One server, started with four settings changed, serves both tests, which reach it through
// `server_` and its own two URLs. The first test logs in, checks the token and the recorded
// address, then builds an echo webhook and calls it with different headers on each listener. The
// second needs no token: it looks at the CORS headers of a preflight and of refused or unmatched
// calls. The server and its database last for the suite, so rows written by one test are there for
// the next.
class Settings : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    // Without a test database `server_` stays null, which both teardown functions check before
    // they use it.
    if (!testing::TestDatabase::available()) return;
    server_ = std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"QUELTA_IP_HEADER_ADMIN", "X-Real-Ip"},
        {"QUELTA_IP_HEADER_INBOUND", "X-Forwarded-For"},
        {"QUELTA_ENABLE_CORS", "true"},
        {"QUELTA_JWT_EXPIRY", "168h"}});
  }
  static void TearDownTestSuite() {
    if (!server_) return;
    // The log belongs to the process object, so the exit status is checked and the log printed
    // before the reset.
    EXPECT_EQ(server_->Stop(), 0) << server_->Log();
    server_.reset();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << server_->Log();
  }

  static HttpResponse AdminCall(const std::string& method, const std::string& path, const HttpHeaders& h = {},
                                const std::string& body = "") {
    return testing::Http(method, server_->AdminUrl() + path, h, body);
  }
  // Each call opens its own connection and runs outside a transaction block, so a repeated query
  // sees what the server has committed since.
  static pqxx::result Query(const std::string& sql) {
    pqxx::connection c(server_->Database().connection_string());
    pqxx::nontransaction tx(c);
    return tx.exec(sql);
  }

  static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(Settings, ClientAddressComesFromTheConfiguredHeader) {
  Json login = {{"username", ServerProcess::kUsername}, {"password", ServerProcess::kPassword}};
  HttpResponse r = AdminCall("POST", "/api/public/authenticate",
                             {{"Content-Type", "application/json"}, {"X-Real-Ip", "198.51.100.4"}}, login.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = BodyJson(r)["token"];
  // The longest lifetime allowed is taken as it is.
  Json claims = TokenClaims(token);
  // 168h is 604800 seconds; the token is expected to span 604805, five more than the setting.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 7 * 24 * 3600 + 5) << claims;
  // The event row may come after the login's answer, so it is waited for. The count must be
  // exactly 1: another successful login earlier in this suite would make this wait fail.
  ASSERT_TRUE(Eventually([] { return Query("SELECT 1 FROM event WHERE event_type = 'auth.ok'").size() == 1; }));
  EXPECT_EQ(Query("SELECT data->>'ip' FROM event WHERE event_type = 'auth.ok'")[0][0].as<std::string>(),
            "198.51.100.4");

  // A webhook flow that answers its input shows the address it was given.
  const HttpHeaders auth = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  Json def = TaskFlow("p-echo", Json::array({JsNode("n1", "$out = {ip: $in.client_ip};", "l1", 1)}));
  HttpResponse created = AdminCall("POST", "/api/admin/flow", auth, Json{{"name", "p-echo"}, {"definition", def}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = BodyJson(created)["id"];
  ASSERT_EQ(AdminCall("GET", "/api/admin/flow/activate/" + id, auth).status, 200);
  ASSERT_EQ(AdminCall("POST", "/api/admin/webhooks", auth,
                      Json{{"key", "p-echo"}, {"flow_id", id}, {"output", "flow"}}.dump())
                .status,
            201);

  struct Case {
    bool inbound;
    HttpHeaders headers;
    std::string want_ip;
  } cases[] = {
      {true, {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {true, {{"X-Forwarded-For", "unknown, 203.0.113.8"}}, "203.0.113.8"},
      {true, {{"X-Forwarded-For", "not an address"}}, "127.0.0.1"},
      {true, {{"X-Real-Ip", "203.0.113.9"}}, "127.0.0.1"},  // not the inbound listener's header
      {false, {{"X-Real-Ip", "2001:db8::1"}}, "2001:db8::1"},
      {false, {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_ip);
    // Both listeners serve the same webhook path, so only the base URL decides which header is
    // read.
    const std::string base = c.inbound ? server_->InboundUrl() : server_->AdminUrl();
    HttpResponse w = testing::Http("GET", base + "/w/p-echo", c.headers);
    EXPECT_EQ(BodyJson(w)["ip"], c.want_ip) << w.body;
  }
}

TEST_F(Settings, PreflightsAndAnswersCarryCorsHeaders) {
  // The preflight carries no token and still gets 204, while the plain GET below without one gets
  // 401: it has to be answered ahead of the login check.
  HttpResponse pre = AdminCall("OPTIONS", "/api/admin/flow",
                               {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Headers", "Authorization"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin").value_or(""), "https://ui.example");
  EXPECT_TRUE(pre.Header("Access-Control-Allow-Methods").has_value());

  // An answer to a request with an Origin, even a refusal, names the origin.
  HttpResponse refused = AdminCall("GET", "/api/admin/flow", {{"Origin", "https://ui.example"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin").value_or(""), "https://ui.example");
  // No webhook has the key "none" in this suite, so the header is checked on an answer no flow
  // produced.
  HttpResponse inbound = testing::Http("GET", server_->InboundUrl() + "/w/none", {{"Origin", "https://site.example"}});
  EXPECT_EQ(inbound.Header("Access-Control-Allow-Origin").value_or(""), "https://site.example");
}

}  // namespace
}  // namespace quelta::e2e
