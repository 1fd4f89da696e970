// What an operator runs the server with: the health checks a load balancer polls,
// the metrics a scraper reads (checked with promtool while the server is under
// load) and the request log.

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// Goes to the server as a setting and into Scrape's header, so both sides hold the same value.
constexpr const char* kMetricsToken = "scrape-token-0123456789";

// The token is set before the first test of the suite runs, so it is in place when a test first
// talks to the server.
class Operations : public E2eTest {
 protected:
  static void SetUpTestSuite() { SetServerSettings({{"QUELTA_METRICS_TOKEN", kMetricsToken}}); }
};

// Sends the right token by default; passing another one tests the refusal.
HttpResponse Scrape(const std::string& token = kMetricsToken) {
  return Admin("GET", "/metrics", {{"Authorization", "Bearer " + token}});
}

// The value of the sample line that begins with `series` (name and labels as written).
double SampleValue(const std::string& text, const std::string& series) {
  // The newline before and the space after make the whole name match, so a longer name that merely
  // starts or ends the same way is passed over.
  size_t at = text.find("\n" + series + " ");
  // -1 stands for an absent series, which makes the "at least" checks below fail.
  if (at == std::string::npos) return -1;
  // `at` is the newline, so the value starts after newline, name and space: for "process_threads",
  // 15 characters, at + 17.
  return std::stod(text.substr(at + series.size() + 2));
}

// promtool's verdict on an exposition: its exit status and what it said.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  // An array and not a pointer to a literal, because mkstemp writes the final name over the X
  // characters.
  char path[] = "/tmp/quelta-scrape.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "no temporary file"};
  ::close(fd);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(path) << exposition;
  // Error output is joined to standard output, so that complaints end up in `said`.
  std::string command = "promtool check metrics < " + std::string(path) + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string said;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) said += buf;
  int status = p ? ::pclose(p) : -1;
  ::unlink(path);
  // pclose gives a wait status from which the exit code must be extracted. A failed popen or a
  // death by signal gives -1, and a shell that cannot find promtool exits with 127, so none of
  // these looks like 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST_F(Operations, HealthChecksAnswerWithoutAuthentication) {
  HttpResponse live = Admin("GET", "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok");
  HttpResponse ready = Admin("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  EXPECT_EQ(Admin("HEAD", "/readyz").status, 200);
}

TEST_F(Operations, MetricsAskForTheirBearerToken) {
  // Three ways to fail: no header, a token of the right length with one digit changed, and the
  // right token without the word Bearer.
  EXPECT_EQ(Admin("GET", "/metrics").status, 401);
  EXPECT_EQ(Scrape("scrape-token-0123456788").status, 401);
  EXPECT_EQ(Admin("GET", "/metrics", {{"Authorization", kMetricsToken}}).status, 401);
  HttpResponse ok = Scrape();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
}

// Webhook calls (answered and unknown) and scrapes side by side: every scrape passes
// promtool, and the counts add up to what was sent.
TEST_F(Operations, ScrapeUnderLoadPassesPromtoolAndCounts) {
  const std::string flow = CreateActiveFlow(
      TaskFlow("ops-flow", Json::array({JsNode("n1", "$out = {sum: ($in.body.a || 0) + 1};", "l1", 1)})));
  ASSERT_EQ(Api("POST", "/webhooks", Json{{"key", "ops-hook"}, {"flow_id", flow}, {"auth_token", ""}, {"output", "flow"}})
                .status,
            201);
  // Taken before the load, since a counter keeps what earlier calls added to it.
  const std::string before = Scrape().body;
  const double ok_before =
      SampleValue(before, R"(quelta_http_requests_total{listener="inbound",group="webhook",status="200"})");

  constexpr int kThreads = 6, kCalls = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Counts successes only, so the total of 900 asserted after the join means that no call
        // failed.
        if (Inbound("POST", "/w/ops-hook", {{"Content-Type", "application/json"}}, R"({"a":1})").status == 200)
          ++answered;
        Inbound("GET", "/w/ops-none");
      }
    });
  }
  int scrapes = 0;
  // Scraping goes on until half of the 900 known calls are answered, so that it overlaps with the
  // load.
  while (answered < kThreads * kCalls / 2) {
    HttpResponse r = Scrape();
    ASSERT_EQ(r.status, 200);
    auto [status, said] = Promtool(r.body);
    ASSERT_EQ(status, 0) << said << "\n" << r.body;
    ++scrapes;
  }
  for (auto& t : load) t.join();
  EXPECT_GT(scrapes, 0);
  ASSERT_EQ(answered, kThreads * kCalls);

  const std::string after = Scrape().body;
  auto [status, said] = Promtool(after);
  EXPECT_EQ(status, 0) << said;
  // Before the first such call the series may be absent and read as -1; taking that as 0 keeps the
  // difference at 900 instead of 901. The checks after this one subtract no starting value and so
  // ask for "at least".
  EXPECT_EQ(SampleValue(after, R"(quelta_http_requests_total{listener="inbound",group="webhook",status="200"})") -
                std::max(ok_before, 0.0),
            kThreads * kCalls);
  EXPECT_GE(SampleValue(after, R"(quelta_http_requests_total{listener="inbound",group="webhook",status="404"})"),
            kThreads * kCalls);
  EXPECT_GE(SampleValue(after, R"(quelta_flow_runs_total{source="webhook",status="ok"})"), kThreads * kCalls);
  EXPECT_GE(SampleValue(after, R"(quelta_flow_run_duration_seconds_count{source="webhook"})"), kThreads * kCalls);
  EXPECT_GE(SampleValue(after, "quelta_script_evaluations_total"), kThreads * kCalls);
  EXPECT_GE(SampleValue(after, "quelta_events_raised_total"), 1);  // server.ready at least
  EXPECT_GE(SampleValue(after, "quelta_cache_hits_total"), 1);
  EXPECT_GE(SampleValue(after, "quelta_db_pool_connections_open"), 1);
  EXPECT_GT(SampleValue(after, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(SampleValue(after, "process_threads"), 4);
  EXPECT_GT(SampleValue(after, "process_open_fds"), 4);
  // These may well be zero or unused here, so just their TYPE line is looked for.
  for (const char* family : {"quelta_http_request_duration_seconds", "quelta_events_stored_total",
                             "quelta_events_dropped_total", "quelta_trigger_runs_waiting",
                             "quelta_schedule_firings_total", "quelta_db_pool_connections_in_use",
                             "quelta_db_pool_waiting", "quelta_cache_entries", "quelta_cache_misses_total",
                             "quelta_script_timeouts_total", "quelta_script_memory_refusals_total"}) {
    EXPECT_NE(after.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
}

// One line per request, with the flow run where there was one; never a token, a
// header value, a query value or a body.
TEST_F(Operations, RequestLogHasOneLinePerRequestAndNoSecrets) {
  const std::string flow = CreateActiveFlow(TaskFlow("ops-log", Json::array({JsNode("n1", "$out = {};", "l1", 1)})));
  ASSERT_EQ(Api("POST", "/webhooks",
                Json{{"key", "ops-log-hook"}, {"flow_id", flow}, {"auth_token", "hook-token-4711-abcdef"}, {"output", "flow"}})
                .status,
            201);
  // The four values are distinct and each sits in one part of the request, so a failure tells
  // which part was logged.
  HttpResponse r = Inbound("POST", "/w/ops-log-hook?auth_token=hook-token-4711-abcdef&q=query-value-4711",
                           {{"Content-Type", "application/json"}, {"X-Note", "header-value-4711"}},
                           R"({"note":"body-value-4711"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string line = "[http] request ";
  // The line may be written after the response has arrived, so the log is polled. The fields are
  // searched as one string, which also fixes their order.
  ASSERT_TRUE(Eventually([&] {
    return Server().Log().find("flow_id=" + flow + " listener=inbound method=POST path=/w/ops-log-hook run=ok "
                               "status=200") != std::string::npos;
  })) << Server().Log();
  // Copied after the request's line was seen; on an earlier copy the checks for absence could pass
  // because nothing had been written yet.
  const std::string log = Server().Log();
  for (const char* secret : {"hook-token-4711-abcdef", "query-value-4711", "header-value-4711", "body-value-4711"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The admin API's calls are lines too.
  EXPECT_NE(log.find(line), std::string::npos);
  // A pattern, because the duration differs from run to run.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(INF \[http\] request duration_ms=[0-9.]+ listener=admin method=POST path=/api/admin/webhooks status=201)")))
      << log;
}

// The settings that switch both off: no token, no metrics route; request_log false, no lines.
class OperationsOff : public E2eTest {
 protected:
  // No metrics token is set here, which is what the 404 checks below depend on.
  static void SetUpTestSuite() { SetServerSettings({{"QUELTA_REQUEST_LOG", "false"}}); }
};

TEST_F(OperationsOff, NoTokenNoMetricsNoRequestLog) {
  EXPECT_EQ(Admin("GET", "/metrics").status, 404);
  // An empty bearer token must not count as equal to the token that was never set.
  EXPECT_EQ(Admin("GET", "/metrics", {{"Authorization", "Bearer "}}).status, 404);
  EXPECT_EQ(Admin("GET", "/healthz").status, 200);
  EXPECT_EQ(Inbound("GET", "/w/ops-none").status, 404);
  // Comes last, after requests on both listeners that would have left lines with the log on.
  EXPECT_EQ(Server().Log().find("[http] request"), std::string::npos) << Server().Log();
}

}  // namespace
}  // namespace quelta::e2e
