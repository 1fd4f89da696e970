// The request log line and the request series, from the answer hook alone.

#include "pkg/server/api/request_log.h"

#include <gtest/gtest.h>

#include "pkg/server/runtime/server_metrics.h"
#include "pkg/utils/log.h"

namespace quelta::server {
namespace {

// Splits the target at its first '?': "/w/orders?x=1" gives the path "/w/orders" and the query
// "x=1"; without a '?' the query is empty.
httpserver::Context Answered(std::string_view method, std::string_view target, int status) {
  httpserver::Context c;
  c.request.method = method;
  c.request.target = target;
  c.request.path = target.substr(0, target.find('?'));
  c.request.query = target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  c.response.status = status;
  return c;
}

// Calls the observer directly, with no server. Only the first context has a noted run, so only its
// line holds flow_id and run. Durations are printed in milliseconds without trailing zeros: 1840
// microseconds give 1.84, 3 milliseconds give 3.
TEST(RequestLog, OneLineWithoutQueryAndWithTheFlowRun) {
  log::Capture capture;
  auto observe = RequestObserver("inbound", true);
  httpserver::Context hook = Answered("POST", "/w/orders?auth_token=secret-token&x=1", 201);
  NoteFlowRun(hook, "6f1c2a3e-8b4d-4f5a-9c6e-7d8f9a0b1c2d", "ok");
  observe(hook, std::chrono::microseconds(1840));
  observe(Answered("GET", "/api/admin/flow", 401), std::chrono::milliseconds(3));
  const std::string text = capture.Text();
  EXPECT_NE(text.find(" INF [http] request duration_ms=1.84 flow_id=6f1c2a3e-8b4d-4f5a-9c6e-7d8f9a0b1c2d "
                      "listener=inbound method=POST path=/w/orders run=ok status=201\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INF [http] request duration_ms=3 listener=inbound method=GET path=/api/admin/flow "
                      "status=401\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

// The counters are shared by the whole process, so the test compares with the value read before.
// The path /readyz is counted under its group, "health", with the status as text.
TEST(RequestLog, SwitchedOffItStillCounts) {
  log::Capture capture;
  const std::uint64_t before = Metrics().Requests.With({"admin", "health", "503"}).Value();
  RequestObserver("admin", false)(Answered("GET", "/readyz", 503), std::chrono::milliseconds(1));
  EXPECT_EQ(capture.Text().find("[http] request"), std::string::npos) << capture.Text();
  EXPECT_EQ(Metrics().Requests.With({"admin", "health", "503"}).Value(), before + 1);
}

// The prefix match includes the closing slash: /w/key is a webhook, while /wx falls through to
// static.
TEST(RequestLog, RouteGroups) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/w/key", "webhook"},      {"/l/key", "link"},       {"/api/admin/flow/x", "api"},
      {"/api/public/authenticate", "auth"}, {"/healthz", "health"}, {"/readyz", "health"},
      {"/metrics", "health"},     {"/", "static"},          {"/assets/a.js", "static"},
      {"/wx", "static"},
  };
  for (const auto& [path, group] : cases) EXPECT_EQ(RouteGroup(path), group) << path;
}

}  // namespace
}  // namespace quelta::server
