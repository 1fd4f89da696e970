// The database going away and coming back under a running server: reads that
// fail because it is unreachable answer 503 saying so (not "not found" or
// "authentication failed"), a cached webhook still runs, and everything answers
// again once it is back, without a restart. This suite's server reaches its
// database through a forwarder the test cuts, so it runs as a ctest entry of
// its own and the other suites never notice.

#include <cstdlib>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tcp_proxy.h"

namespace quelta::e2e {
namespace {

using testing::ServerProcess;

class Outage : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    const char* host = std::getenv("PGHOST");
    proxy_ = std::make_unique<testing::TcpProxy>(host ? host : "127.0.0.1",
                                                 static_cast<uint16_t>(std::stoi(std::getenv("PGPORT"))));
    SetServerSettings({{"QUELTA_DB_HOST", "127.0.0.1"}, {"QUELTA_DB_PORT", std::to_string(proxy_->port())}});
  }
  // The forwarder outlives the server, which the environment stops after the last test.
  static inline std::unique_ptr<testing::TcpProxy> proxy_;
};

HttpResponse LogIn(const std::string& password) {
  return Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}},
               Json{{"username", ServerProcess::kUsername}, {"password", password}}.dump());
}

HttpResponse CallWebhook(const std::string& key) {
  return Inbound("POST", "/w/" + key, {{"Content-Type", "application/json"}}, "{}");
}

HttpResponse LinkInit(const std::string& key) {
  return Inbound("POST", "/l/" + key, {{"Content-Type", "application/json"}},
                 Json{{"init", true}, {"http_context", {{"url", "http://page/l/" + key}}}}.dump());
}

TEST_F(Outage, UnreachableDatabaseAnswers503AndRecoversWithoutRestart) {
  const std::string flow = CreateActiveFlow(TaskFlow("o-flow", Json::array({JsNode("n1", "$out = {v: 1};", "l1", 1)})));
  const std::string web = CreateActiveFlow(WebFlow("o-web"));
  for (const char* key : {"o-cached", "o-uncached"})
    ASSERT_EQ(Api("POST", "/webhooks", Json{{"key", key}, {"flow_id", flow}, {"auth_token", ""}, {"output", "flow"}}).status, 201);
  ASSERT_EQ(Api("POST", "/links", Json{{"key", "o-link"}, {"flow_id", web}}).status, 201);
  ASSERT_EQ(CallWebhook("o-cached").status, 200);  // now cached
  const HttpHeaders bearer = {{"Authorization", "Bearer " + Token()}};

  // With the database up, what names no row keeps its answer.
  EXPECT_EQ(CallWebhook("o-none").status, 404);
  EXPECT_EQ(LogIn("wrong-password").status, 401);

  EXPECT_EQ(Admin("GET", "/readyz").status, 200);
  proxy_->Cut();
  // The readiness check notices within its interval; the process itself stays healthy.
  EXPECT_TRUE(Eventually([] { return Admin("GET", "/readyz").status == 503; }));
  EXPECT_EQ(Admin("GET", "/healthz").status, 200);
  const std::string unavailable = ApiError("database unavailable");
  struct Case {
    const char* name;
    std::function<HttpResponse()> send;
  } cases[] = {
      {"uncached webhook", [] { return CallWebhook("o-uncached"); }},
      {"unknown webhook", [] { return CallWebhook("o-none"); }},
      {"link step", [] { return LinkInit("o-link"); }},
      {"bearer check", [&] { return Admin("GET", "/api/admin/flow", bearer); }},
      {"token refresh", [&] { return Admin("GET", "/api/admin/token/refresh", bearer); }},
      {"log-in", [] { return LogIn(ServerProcess::kPassword); }},
  };
  for (const Case& c : cases) {
    HttpResponse r = c.send();
    EXPECT_EQ(r.status, 503) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, unavailable) << c.name;
  }
  EXPECT_EQ(CallWebhook("o-cached").status, 200) << "a cached webhook runs without the database";

  proxy_->Restore();
  EXPECT_TRUE(Eventually([&] { return Admin("GET", "/api/admin/flow", bearer).status == 200; }));
  EXPECT_TRUE(Eventually([] { return Admin("GET", "/readyz").status == 200; }));
  EXPECT_EQ(CallWebhook("o-uncached").status, 200);
  EXPECT_EQ(LinkInit("o-link").status, 200);
  EXPECT_EQ(Admin("GET", "/api/admin/token/refresh", bearer).status, 200);
  EXPECT_EQ(LogIn(ServerProcess::kPassword).status, 200);
  EXPECT_EQ(CallWebhook("o-none").status, 404);
}

}  // namespace
}  // namespace quelta::e2e
