#include "pkg/server/telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "pkg/core/build_info.h"
#include "pkg/httpserver/app.h"
#include "pkg/server/test_server.h"
#include "pkg/utils/cryption.h"
#include "pkg/utils/log.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;

// One report as an endpoint received it.
struct Received {
  std::string authorization;  // empty when the header was not sent
  std::string user_agent;
  std::string content_type;
  Json body;
};

// A telemetry endpoint on loopback that records each report and answers `status`.
class Endpoint {
 public:
  explicit Endpoint(int status = 200) : app_(httpserver::AppOptions{}) {
    app_.routes().Post("/report", [this, status](httpserver::Context& c) {
      std::lock_guard g(mu_);
      reports_.push_back({std::string(c.request.Header("Authorization").value_or("")),
                          std::string(c.request.Header("User-Agent").value_or("")),
                          std::string(c.request.Header("Content-Type").value_or("")),
                          Json::parse(c.request.body, nullptr, false)});
      c.response.SendStatus(status);
    });
    EXPECT_TRUE(app_.Listen("127.0.0.1:0"));
  }
  ~Endpoint() { app_.Shutdown(1s); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(app_.port()) + "/report"; }
  std::vector<Received> Reports() {
    std::lock_guard g(mu_);
    return reports_;
  }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    for (const auto& r : Reports()) out.push_back(r.body.value("reason", ""));
    return out;
  }

 private:
  httpserver::App app_;
  std::mutex mu_;
  std::vector<Received> reports_;
};

// A port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class TelemetryTest : public testing::ServerTest {
 protected:
  // A started server whose default endpoint is `default_url` (empty: none built in).
  Server& StartedWith(const std::string& mode, const std::string& default_url, const std::string& custom_url = "") {
    opts.TelemetryMode = mode;
    opts.TelemetryUrl = custom_url;
    ServerDeps deps;
    deps.Clock = &clock;
    deps.DefaultTelemetry = {default_url, "default-token-for-tests"};
    server = CreateServer(pool, opts, deps);
    server->InstanceId = "0b8a4b0e-5f55-4f3c-9a55-2f2d8c2d7a11";
    auto ok = server->Start();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    return *server;
  }
};

TEST(TelemetryReportTest, KeysInOrderAndChecksumOverBuildFactsAndInstance) {
  TUpdateRequest r = NewUpdateRequest("inst-1", "begin", "");
  EXPECT_EQ(r.Os, core::BuildOs());
  EXPECT_EQ(r.Arch, core::BuildArch());
  EXPECT_FALSE(r.Os.empty());
  EXPECT_EQ(r.Checksum, utils::Sha256Hex(core::BuildVersion() + "|" + core::BuildCommit() + "|" +
                                         core::BuildTime() + "|inst-1")
                            .substr(0, 16));
  const std::string prefix = R"({"build_version":)";
  EXPECT_EQ(r.ToJson().rfind(prefix, 0), 0u);
  EXPECT_EQ(r.ToJson().find("custom_id"), std::string::npos);
  TUpdateRequest with_id = NewUpdateRequest("inst-1", "end", "acme");
  const std::string json = with_id.ToJson();
  EXPECT_LT(json.find("\"instance_id\""), json.find("\"custom_id\":\"acme\""));
  EXPECT_LT(json.find("\"custom_id\""), json.find("\"reason\":\"end\""));
  EXPECT_EQ(with_id.Checksum, r.Checksum);  // the reason and custom id are not covered
}

TEST_F(TelemetryTest, DisabledSendsNothingAndRegistersNoJob) {
  Endpoint endpoint;
  Server& s = StartedWith("disabled", endpoint.Url(), endpoint.Url());
  EXPECT_FALSE(testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-default"));
  EXPECT_FALSE(testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-custom"));
  s.ShutdownLocking("test");
  EXPECT_TRUE(endpoint.Reports().empty());
}

TEST_F(TelemetryTest, EachModeSendsBeginAndEndToItsEndpointsWithItsJobs) {
  struct Case {
    std::string mode;
    bool to_default, to_custom;
  } cases[] = {{"default", true, false}, {"custom", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Endpoint def, custom;
    opts.TelemetryId = "acme-42";
    opts.TelemetryAuth = "custom-secret";
    Server& s = StartedWith(c.mode, def.Url(), custom.Url());
    EXPECT_EQ(testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-default").has_value(), c.to_default);
    EXPECT_EQ(testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-custom").has_value(), c.to_custom);
    // Start returns after the sends.
    EXPECT_EQ(def.Reasons(), c.to_default ? std::vector<std::string>{"begin"} : std::vector<std::string>{});
    EXPECT_EQ(custom.Reasons(), c.to_custom ? std::vector<std::string>{"begin"} : std::vector<std::string>{});
    s.TaskSendTelemetryLocking("update", false, true);  // the custom job's task
    s.ShutdownLocking("test");
    EXPECT_EQ(def.Reasons(), c.to_default ? (std::vector<std::string>{"begin", "end"}) : std::vector<std::string>{});
    EXPECT_EQ(custom.Reasons(),
              c.to_custom ? (std::vector<std::string>{"begin", "update", "end"}) : std::vector<std::string>{});
    for (const Received& r : def.Reports()) {
      EXPECT_EQ(r.body["custom_id"], "acme-42");  // only the default endpoint gets it
      EXPECT_EQ(r.authorization, "Bearer default-token-for-tests");
      EXPECT_EQ(r.user_agent, "Quelta");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(r.body["instance_id"], "0b8a4b0e-5f55-4f3c-9a55-2f2d8c2d7a11");
    }
    for (const Received& r : custom.Reports()) {
      EXPECT_FALSE(r.body.contains("custom_id")) << r.body;
      EXPECT_EQ(r.authorization, "Bearer custom-secret");
    }
    if (c.to_default && c.to_custom) {
      EXPECT_EQ(def.Reports()[0].body["checksum"], custom.Reports()[0].body["checksum"]);
      EXPECT_EQ(def.Reports()[0].body["checksum"].get<std::string>().size(), 16u);
    }
    server.reset();
  }
}

TEST_F(TelemetryTest, NoBuiltInEndpointMeansNoDefaultReportsAndOneWarning) {
  log::Capture capture;
  Endpoint custom;
  Server& s = StartedWith("both", "", custom.Url());
  EXPECT_FALSE(testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-default"));
  EXPECT_TRUE(testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-custom"));
  s.TaskSendTelemetryLocking("update", true, false);  // the default job's task: nothing to do
  s.ShutdownLocking("test");
  EXPECT_EQ(custom.Reasons(), (std::vector<std::string>{"begin", "end"}));
  const std::string text = capture.Text();
  const std::string warning = "no default telemetry endpoint is built in";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
}

TEST_F(TelemetryTest, ErrorStatusCountsAsSentAndNoTokenSendsNoAuthorization) {
  log::SetLevel(log::Level::kDebug);
  log::Capture capture;
  Endpoint failing(500);
  Server& s = StartedWith("custom", "", failing.Url());
  s.ShutdownLocking("test");
  ASSERT_EQ(failing.Reports().size(), 2u);
  for (const Received& r : failing.Reports()) EXPECT_EQ(r.authorization, "");
  const std::string text = capture.Text();
  EXPECT_NE(text.find("[telemetry:custom] sent reason=begin status=500"), std::string::npos) << text;
  EXPECT_EQ(text.find("[telemetry:custom] failed"), std::string::npos) << text;
}

// An endpoint that never answers costs its five seconds and one warning per report;
// the start and the shutdown still complete.
TEST_F(TelemetryTest, SilentEndpointIsGivenUpAfterItsLimit) {
  log::Capture capture;
  SilentPort silent;
  const auto begin = std::chrono::steady_clock::now();
  Server& s = StartedWith("custom", "", silent.Url());
  const auto started = std::chrono::steady_clock::now() - begin;
  s.ShutdownLocking("test");
  EXPECT_TRUE(s.ShutdownComplete());
  EXPECT_GE(started, 4s);
  EXPECT_LT(started, 30s);  // a bound, not a speed goal: the report is not retried
  const std::string text = capture.Text();
  size_t warnings = 0;
  for (size_t at = text.find("[telemetry:custom] failed"); at != std::string::npos;
       at = text.find("[telemetry:custom] failed", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << text;  // begin and end
  EXPECT_NE(text.find("status=\"network error\""), std::string::npos) << text;
}

TEST_F(TelemetryTest, CustomFrequencyBoundsAreInclusive) {
  Endpoint custom;
  struct Case {
    std::string frequency;
    std::string error;  // empty: accepted
  } cases[] = {{"1h", ""},
               {"24h", ""},
               {"59m", "custom telemetry frequency must be between 1h and 24h"},
               {"25h", "custom telemetry frequency must be between 1h and 24h"},
               {"often", "failed to parse custom telemetry frequency: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    opts.TelemetryMode = "custom";
    opts.TelemetryUrl = custom.Url();
    opts.TelemetryFrequency = c.frequency;
    Server& s = Make();
    auto ok = s.Start();
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message;
      auto job = testing::Parts(s).Schedules.JobScheduler()->GetJob("internal-telemetry-custom");
      ASSERT_TRUE(job);
      EXPECT_EQ(job->Duration, c.frequency == "1h" ? std::chrono::hours(1) : std::chrono::hours(24));
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message.rfind(c.error, 0), 0u) << ok.error().message;
    }
    server.reset();
  }
}

}  // namespace
}  // namespace quelta::server
