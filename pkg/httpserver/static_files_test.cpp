// Embedded file trees served under prefixes, through a real server.

#include "pkg/httpserver/static_files.h"

#include <gtest/gtest.h>

#include "pkg/httpserver/app.h"
#include "pkg/httpserver/test_client.h"

namespace quelta::httpserver {
namespace {

using testing::Fetch;

// The editor's files under "dist/" in a shared tree; the client's in a tree of their own.
const utils::EmbeddedFile kShared[] = {
    {"dist/index.html", "<html>editor</html>"},
    {"dist/app.js", "console.log(1)"},
    {"dist/assets/logo.svg", "<svg/>"},
    {"dist/sub/index.html", "sub index"},
    {"dist/l/legacy.js", "legacy"},
};
// This tree keeps its files at the top and names its index differently, which exercises an empty
// root and a custom index option.
const utils::EmbeddedFile kClient[] = {
    {"index.ui.html", "<html>client</html>"},
    {"ui.css", "body{}"},
};
// The finders hold references to these trees, so they live at namespace scope and outlast every
// App.
const utils::EmbeddedFs kSharedFs(kShared);
const utils::EmbeddedFs kClientFs(kClient);

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(AppOptions{});
    Router& r = app_->routes();
    // Registered ahead of the "/" tree, which matches the same paths: "/l/" has to reach the
    // client's index first, and only what the client lacks moves on.
    r.Prefix("/l/", StaticTree({"/l/", "", "index.ui.html", EmbeddedFinder(kClientFs)}), Run::Inline);
    // Sits between the trees. POST stops at this route, while GET goes on to the "/" tree, finds
    // no "dist/api/x" and ends in a 405.
    r.Post("/api/x", [](Context& c) { c.response.SendText(200, "posted"); });
    r.Prefix("/", StaticTree({"/", "dist", "index.html", EmbeddedFinder(kSharedFs)}), Run::Inline);
    ASSERT_TRUE(app_->Listen("127.0.0.1:0").has_value());
  }
  void TearDown() override { app_->Shutdown(std::chrono::seconds(5)); }
  std::unique_ptr<App> app_;
};

// Checks the content type along with status and body, which separates a served file from the
// plain-text default and refusal answers. The "/l/legacy.js" row passes both trees: the client has
// no "legacy.js", then the editor's root turns the full path into "dist/l/legacy.js".
TEST_F(StaticFilesTest, ServesFilesIndexesAndRefusals) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, type;
  } cases[] = {
      {"GET", "/", 200, "<html>editor</html>", "text/html; charset=utf-8"},
      {"GET", "/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/app%2Ejs", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/assets/logo.svg", 200, "<svg/>", "image/svg+xml"},
      {"GET", "/sub/", 200, "sub index", "text/html; charset=utf-8"},
      // A directory without its index file is refused, never listed.
      {"GET", "/assets/", 403, "Forbidden", "text/plain; charset=utf-8"},
      {"GET", "/assets", 403, "Forbidden", "text/plain; charset=utf-8"},
      {"GET", "/l/", 200, "<html>client</html>", "text/html; charset=utf-8"},
      {"GET", "/l/ui.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/l//ui.css/", 200, "body{}", "text/css; charset=utf-8"},
      // Missing under "/l/" goes on to the editor tree, then to the default answer.
      {"GET", "/l/legacy.js", 200, "legacy", "text/javascript; charset=utf-8"},
      {"GET", "/l/nope.js", 404, "Cannot GET /l/nope.js", "text/plain; charset=utf-8"},
      {"GET", "/l/../app.js", 404, "Cannot GET /l/../app.js", "text/plain; charset=utf-8"},
      // Only GET and HEAD are served; other methods pass on.
      {"POST", "/app.js", 404, "Cannot POST /app.js", "text/plain; charset=utf-8"},
      {"POST", "/api/x", 200, "posted", "text/plain; charset=utf-8"},
      {"GET", "/api/x", 405, "Method Not Allowed", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = Fetch(app_->port(), c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), c.type);
    // Applies to every row, so neither served files nor error answers may carry validators or
    // caching rules.
    EXPECT_FALSE(answer.Header("ETag") || answer.Header("Last-Modified") || answer.Header("Cache-Control"));
  }
}

TEST_F(StaticFilesTest, HeadSendsLengthWithoutBody) {
  auto head = Fetch(app_->port(), "HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length of "console.log(1)", which a GET would have sent.
  EXPECT_EQ(head.Header("Content-Length"), "14");
  EXPECT_EQ(head.Header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(ContentTypeTest, ByExtension) {
  // An upper-case extension still finds its lower-case table entry.
  EXPECT_EQ(ContentTypeForPath("dist/a.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentTypeForPath("dist/a.json"), "application/json");
  // The only dot lies in a directory name, so the default type applies, just as it does for the
  // unlisted extension below.
  EXPECT_EQ(ContentTypeForPath("dist/v1.2/README"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForPath("dist/a.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace quelta::httpserver
