// Route table semantics, exercised through a real server on a loopback port.

#include "pkg/httpserver/router.h"

#include <gtest/gtest.h>

#include "pkg/httpserver/app.h"
#include "pkg/httpserver/test_client.h"

namespace quelta::httpserver {
namespace {

using testing::Fetch;
using testing::Headers;

// A table shaped like the admin application's: link routes before the link
// tree, an every-method webhook, a guarded group, and a catch-all tree last.
void BuildTable(Router& r) {
  // The doubled backslash reaches RE2 as "\-", a literal hyphen, which lets "abc_1-X" through.
  r.Get("/l/:key<regex(^[A-Za-z0-9_\\-]+$)>", [](Context& c) { c.response.SendText(200, "link:" + std::string(c.Param("key"))); });
  r.Post("/l/:key<regex(^[A-Za-z0-9_\\-]+$)>", [](Context& c) { c.response.SendText(200, "step:" + std::string(c.Param("key"))); });
  // GET "/l/abc" never gets here, because the link route closes the plan. DELETE "/l/abc" does,
  // since neither link route takes DELETE; the 404 set below is then replaced by the default 405.
  r.Prefix("/l/", [](Context& c) {
    if (c.request.path == "/l/app.js") return c.response.SendText(200, "client file");
    c.response.status = 404;
    c.Next();
  }, Run::Inline);
  // Echoing the method shows which one arrived. "/w/!!!" holds no character of the set, so even an
  // unanchored search finds nothing and no route matches.
  r.All("/w/:key<regex([A-Za-z0-9_\\-]+)>", [](Context& c) {
    c.response.SendText(200, std::string(c.request.method) + " hook:" + std::string(c.Param("key")));
  });
  r.Post("/api/public/authenticate", [](Context& c) { c.response.SendText(200, "login"); });
  // A request without the expected header is answered here, and since Next is not called, no admin
  // route sees it.
  auto admin = r.Group("/api/admin", [](Context& c) {
    if (c.request.Header("Authorization") != "Bearer good") return c.response.SendText(401, "denied");
    c.SetLocal("uid", std::string("uid-7"));
    c.Next();
  });
  // Must precede "/schedule/:id", which would also match this path with "cron" as the id.
  admin.Get("/schedule/cron", [](Context& c) { c.response.SendText(200, "cron list"); });
  admin.Get("/schedule/:id", [](Context& c) { c.response.SendText(200, "schedule:" + std::string(c.Param("id"))); });
  // Takes exactly 36 characters: the test's event id fits, while "types" has five and falls
  // through to a 404.
  admin.Get("/events/:id<regex(^[a-z0-9\\-]{36,36}$)>", [](Context& c) { c.response.SendText(200, "event"); });
  admin.Get("/pair/:a/with/:b", [](Context& c) {
    c.response.SendText(200, std::string(c.Param("a")) + "+" + std::string(c.Param("b")));
  });
  // Dereferences the local without a check, relying on the group's middleware having set "uid"
  // before any route of the group runs.
  admin.Get("/whoami", [](Context& c) { c.response.SendText(200, *c.LocalAs<std::string>("uid")); });
  // Matches every path, so it stands last. The 404 it sets does not survive: DefaultAnswer clears
  // the response and chooses the status again.
  r.Prefix("/", [](Context& c) {
    if (c.request.path == "/") return c.response.SendText(200, "editor");
    c.response.status = 404;
    c.Next();
  }, Run::Inline);
}

// Each test gets its own server, started in SetUp and shut down afterwards.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.io_threads = 2;
    options.workers = 4;
    app_ = std::make_unique<App>(options);
    // The table has to be complete before Listen, as it is only read from then on.
    BuildTable(app_->routes());
    // Port 0 lets the system pick a free port, which the tests read back through port().
    ASSERT_TRUE(app_->Listen("127.0.0.1:0").has_value());
  }
  void TearDown() override { app_->Shutdown(std::chrono::seconds(5)); }
  std::unique_ptr<App> app_;
};

// Each row sends one request and compares status and body. Bodies name the handler and its
// parameters, so a row shows which entry answered as well as that one did.
TEST_F(RouterTest, AnswersInRegistrationOrderWithConstraints) {
  const Headers auth = {{"Authorization", "Bearer good"}};
  const std::string event_id = "0b4a0d1c-7f4e-4a52-9a6e-2d8f9e3b1c55";
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/l/abc_1-X", {}, 200, "link:abc_1-X"},
      {"POST", "/l/abc", {}, 200, "step:abc"},
      // A file name fails the anchored key pattern and reaches the tree.
      {"GET", "/l/app.js", {}, 200, "client file"},
      {"GET", "/l/missing.js", {}, 404, "Cannot GET /l/missing.js"},
      // Strict routing: "/l" is not under "/l/".
      {"GET", "/l", {}, 404, "Cannot GET /l"},
      // The webhook constraint is unanchored: a dot in the key still matches.
      {"PUT", "/w/a.b", {}, 200, "PUT hook:a.b"},
      {"DELETE", "/w/k1?x=1", {}, 200, "DELETE hook:k1"},
      {"GET", "/w/!!!", {}, 404, "Cannot GET /w/!!!"},
      {"GET", "/api/admin/schedule/cron", auth, 200, "cron list"},
      {"GET", "/api/admin/schedule/42", auth, 200, "schedule:42"},
      {"GET", "/api/admin/pair/x/with/y", auth, 200, "x+y"},
      {"GET", "/api/admin/events/" + event_id, auth, 200, "event"},
      {"GET", "/api/admin/events/types", auth, 404, "Cannot GET /api/admin/events/types"},
      {"GET", "/api/admin/whoami", auth, 200, "uid-7"},
      // The group's middleware runs for every path under it, served or not.
      {"GET", "/api/admin/schedule/cron", {}, 401, "denied"},
      {"GET", "/api/admin/nope", {}, 401, "denied"},
      {"GET", "/api/admin/nope", auth, 404, "Cannot GET /api/admin/nope"},
      {"GET", "/api/public/authenticate", {}, 405, "Method Not Allowed"},
      {"DELETE", "/l/abc", {}, 405, "Method Not Allowed"},
      {"GET", "/a&b'c", {}, 404, "Cannot GET /a&amp;b&#39;c"},
      {"GET", "/", {}, 200, "editor"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the EXPECT checks let the loop go on.
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = Fetch(app_->port(), c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(RouterTest, DefaultAnswersCarryTheirHeaders) {
  auto not_found = Fetch(app_->port(), "GET", "/nothing");
  EXPECT_EQ(not_found.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Fetch(app_->port(), "GET", "/api/public/authenticate").Header("Allow"), "POST");
  // Two routes match this path. The GET route contributes GET and the implied HEAD, the other
  // contributes POST, and the order comes from kAllowOrder.
  EXPECT_EQ(Fetch(app_->port(), "DELETE", "/l/abc").Header("Allow"), "GET, HEAD, POST");
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  auto get = Fetch(app_->port(), "GET", "/l/abc");
  auto head = Fetch(app_->port(), "HEAD", "/l/abc");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The GET body is "link:abc", so both answers should announce 8 bytes although HEAD delivers
  // none.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  // The default answer follows the same rule: its 404 text is dropped for HEAD.
  auto missing = Fetch(app_->port(), "HEAD", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

// Needs no server, because Routes only reads the table.
TEST(RouterListTest, ListsEntriesAsRegistered) {
  Router r;
  Handler h = [](Context&) {};
  r.Get("/a", h);
  // HEAD is asked for without GET, so it is listed, and it comes before POST whatever order the
  // bits were given in.
  r.Add(static_cast<uint16_t>(Method::Post) | static_cast<uint16_t>(Method::Head), "/b/:id", h);
  // The non-null middleware creates the "/api" prefix entry expected ahead of the group's own
  // route.
  auto g = r.Group("/api", h);
  g.Delete("/c/:id<regex(^[0-9]+$)>", h);
  r.All("/w/:key", h);
  r.Prefix("/", h);
  std::vector<std::tuple<std::vector<std::string>, std::string, bool>> got;
  for (const RouteInfo& info : r.Routes()) got.emplace_back(info.methods, info.pattern, info.prefix);
  using V = std::vector<std::string>;
  EXPECT_EQ(got, (std::vector<std::tuple<V, std::string, bool>>{
                     {V{"GET"}, "/a", false},
                     {V{"HEAD", "POST"}, "/b/:id", false},
                     {V{"ALL"}, "/api", true},
                     {V{"DELETE"}, "/api/c/:id<regex(^[0-9]+$)>", false},
                     {V{"ALL"}, "/w/:key", false},
                     {V{"ALL"}, "/", true},
                 }));
}

// Each pattern breaks a different rule: an expression RE2 rejects, no leading slash, an empty
// parameter name, and a constraint without its closing ")>".
TEST(RouterPatternTest, MalformedPatternStopsListen) {
  for (const char* pattern : {"/a/:id<regex([a-z)>", "no-slash", "/a/:<regex(x)>", "/a/:id<regex(x)"}) {
    SCOPED_TRACE(pattern);
    App app(AppOptions{});
    // A valid route goes in first, so the test shows that one bad pattern is enough to stop the
    // application.
    app.routes().Get("/fine", [](Context&) {});
    app.routes().Get(pattern, [](Context&) {});
    auto listening = app.Listen("127.0.0.1:0");
    // Must be fatal, because the next line reads the error, which exists only when Listen failed.
    ASSERT_FALSE(listening.has_value());
    EXPECT_NE(listening.error().message.find("invalid route pattern"), std::string::npos) << listening.error().message;
  }
}

}  // namespace
}  // namespace quelta::httpserver
