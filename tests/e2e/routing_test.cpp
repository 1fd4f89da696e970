// The routing answers of both listeners: default 404 and 405 answers, HEAD, the
// embedded static trees and their directory refusal.

#include <regex>

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

class Routing : public E2eTest {};

TEST_F(Routing, UnmatchedRequestsGetTheDefaultAnswers) {
  struct Case {
    bool admin;
    std::string method, path;
    long want_status;
    std::string want_body;
  } cases[] = {
      {true, "GET", "/no/such/path", 404, "Cannot GET /no/such/path"},
      {true, "DELETE", "/api/public/nothing", 404, "Cannot DELETE /api/public/nothing"},
      {true, "GET", "/a<b>&\"", 404, "Cannot GET /a&lt;b&gt;&amp;&#34;"},
      {true, "POST", "/l/", 404, "Cannot POST /l/"},
      {true, "GET", "/l/missing.js", 404, "Cannot GET /l/missing.js"},
      // The inbound listener has no admin API and no editor.
      {false, "POST", "/api/public/authenticate", 404, "Cannot POST /api/public/authenticate"},
      {false, "GET", "/api/admin/flow", 404, "Cannot GET /api/admin/flow"},
      {false, "GET", "/", 404, "Cannot GET /"},
      {false, "GET", "/l/missing.css", 404, "Cannot GET /l/missing.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpResponse r = c.admin ? Admin(c.method, c.path) : Inbound(c.method, c.path);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
  }
}

TEST_F(Routing, WrongMethodAnswers405WithAllow) {
  HttpResponse r = Admin("GET", "/api/public/authenticate");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow").value_or(""), "POST");
  EXPECT_EQ(r.body, "Method Not Allowed");
}

TEST_F(Routing, LinkPagesAndTheClientTreeAreServedOnBothListeners) {
  for (bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "admin" : "inbound");
    auto get = [&](const std::string& method, const std::string& path) {
      return admin ? Admin(method, path) : Inbound(method, path);
    };
    // Every key gets the same page, existing or not; the tree's root answers its index.
    HttpResponse page = get("GET", "/l/any-key_1");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html");
    EXPECT_NE(page.body.find("id=\"client\""), std::string::npos) << page.body;
    EXPECT_EQ(get("GET", "/l/").body, page.body);

    // HEAD answers the same headers and length without the body.
    HttpResponse head = get("HEAD", "/l/any-key_1");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.Header("Content-Length").value_or(""), std::to_string(page.body.size()));

    // The page's script and style files are asked for beside it, under /l/.
    std::smatch m;
    std::string html = page.body;
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"(\./([A-Za-z0-9_.-]+\.js))"))) << html;
    HttpResponse script = get("GET", "/l/" + m[1].str());
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.Header("Content-Type").value_or("").find("javascript"), std::string::npos);
    EXPECT_FALSE(script.body.empty());
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"(\./([A-Za-z0-9_.-]+\.css))"))) << html;
    HttpResponse style = get("GET", "/l/" + m[1].str());
    EXPECT_EQ(style.status, 200);
    EXPECT_NE(style.Header("Content-Type").value_or("").find("text/css"), std::string::npos);
    EXPECT_FALSE(style.Header("Cache-Control").has_value());
  }
}

TEST_F(Routing, HeadOfAnApiRouteAndTheBodyLimit) {
  // GET routes answer HEAD with their headers and no body.
  HttpResponse head = Admin("HEAD", "/api/admin/flow", {{"Authorization", "Bearer " + Token()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(head.body.empty());
  // A body over the limit is refused before any handler reads it.
  HttpResponse big = Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}},
                           std::string(5 * 1024 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
}

TEST_F(Routing, EditorPageAtTheRootAndDirectoriesWithoutIndexRefused) {
  HttpResponse page = Admin("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.Header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"app\""), std::string::npos);
  // The assets directory has no index file of its own.
  EXPECT_EQ(Admin("GET", "/assets/").status, 403);
}

TEST_F(Routing, WebhookKeysReachTheWebhookHandler) {
  // The key pattern is unanchored: a key with a dot reaches the handler, which answers
  // keys that name no webhook; on both listeners and for every method.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Admin(method, "/w/a.b").body, ApiError("Not found"));
    EXPECT_EQ(Inbound(method, "/w/no-such-hook").body, ApiError("Not found"));
  }
  EXPECT_EQ(Inbound("GET", "/w/no-such-hook").status, 404);
}

}  // namespace
}  // namespace quelta::e2e
