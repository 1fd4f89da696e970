// Telemetry: the set-up of the two report jobs and the sending of reports.

#include "pkg/server/telemetry.h"

#include <curl/curl.h>

#include <chrono>

#include "pkg/core/build_info.h"
#include "pkg/server/server.h"
#include "pkg/utils/cryption.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/json.h"
#include "pkg/utils/log.h"

namespace quelta::server {

using namespace std::chrono_literals;

void TUpdateRequest::AddCheckSum() {
  Checksum = utils::Sha256Hex(BuildVersion + "|" + BuildCommit + "|" + BuiltTime + "|" + InstanceId).substr(0, 16);
}

std::string TUpdateRequest::ToJson() const {
  std::string out = "{";
  auto field = [&](const char* key, const std::string& value) {
    if (out.size() > 1) out += ',';
    utils::AppendJsonString(out, key);
    out += ':';
    utils::AppendJsonString(out, value);
  };
  field("build_version", BuildVersion);
  field("build_commit", BuildCommit);
  field("build_time", BuiltTime);
  field("build_os", Os);
  field("build_arch", Arch);
  field("instance_id", InstanceId);
  if (!Identifier.empty()) field("custom_id", Identifier);
  field("reason", Reason);
  field("checksum", Checksum);
  out += '}';
  return out;
}

TUpdateRequest NewUpdateRequest(const std::string& instanceId, const std::string& reason, const std::string& customId) {
  TUpdateRequest r;
  r.BuildVersion = core::BuildVersion();
  r.BuildCommit = core::BuildCommit();
  r.BuiltTime = core::BuildTime();
  r.Os = core::BuildOs();
  r.Arch = core::BuildArch();
  r.InstanceId = instanceId;
  r.Identifier = customId;
  r.Reason = reason;
  r.AddCheckSum();
  return r;
}

namespace {

// Sends one report (a POST with a 5 s limit for the whole exchange, no retry)
// and logs the outcome; the answer's body is not read.
void SendReport(const std::string& url, const std::string& token, const TUpdateRequest& report,
                const std::string& label) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    log::Warn("[telemetry:" + label + "] failed", {{"status", "network error"}});
    return;
  }
  const std::string body = report.ToJson();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "User-Agent: Quelta");
  const std::string auth = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    log::Warn("[telemetry:" + label + "] failed", {{"status", "network error"}});
    return;
  }
  log::Debug("[telemetry:" + label + "] sent", {{"reason", report.Reason}, {"status", static_cast<int64_t>(status)}});
}

}  // namespace

Result<void> Server::initTelemetry() {
  const std::string& mode = Opts.TelemetryMode;
  if (mode == "disabled") {
    log::Debug("[telemetry] disabled");
    defaultTelemetryEnabled_ = false;
    customTelemetryEnabled_ = false;
    return {};
  }
  bool toDefault = mode == "default" || mode == "both";
  const bool toCustom = mode == "custom" || mode == "both";
  if (toDefault && DefaultTelemetry.Url.empty()) {
    // No address was given to the build: there is nobody to send default reports to.
    log::Warn("[telemetry] no default telemetry endpoint is built in: reports for the default endpoint are not sent",
              {{"telemetry_mode", mode}});
    toDefault = false;
  }
  defaultTelemetryEnabled_ = toDefault;
  customTelemetryEnabled_ = toCustom;
  if (toDefault) {
    scheduler::Job job;
    job.Identifier = "internal-telemetry-default";
    job.Duration = 28845s;
    if (auto ok = schedules_.AddOrUpdateJob(job); !ok) {
      return Fail("failed to schedule internal default telemetry job", ok.error());
    }
  }
  if (toCustom) {
    auto every = utils::ParseDuration(Opts.TelemetryFrequency);
    if (!every) return Fail("failed to parse custom telemetry frequency", every.error());
    if (*every < 1h || *every > 24h) return Fail("custom telemetry frequency must be between 1h and 24h");
    scheduler::Job job;
    job.Identifier = "internal-telemetry-custom";
    job.Duration = *every;
    if (auto ok = schedules_.AddOrUpdateJob(job); !ok) {
      return Fail("failed to schedule internal custom telemetry job", ok.error());
    }
  }
  return {};
}

void Server::TaskSendTelemetryLocking(const std::string& reason, bool toDefault, bool toCustom) {
  if (!toDefault && !toCustom) return;
  const bool defaultOn = defaultTelemetryEnabled_ && toDefault;
  const bool customOn = customTelemetryEnabled_ && toCustom;
  if (!defaultOn && !customOn) return;
  const std::string& url = Opts.TelemetryUrl;
  const std::string& id = Opts.TelemetryId;
  const std::string& auth = Opts.TelemetryAuth;
  const std::string& instance = InstanceId;
  const TUpdateRequest plain = NewUpdateRequest(instance, reason, "");
  const TUpdateRequest withId = NewUpdateRequest(instance, reason, id);
  // Both reports go at the same time; the executor's end waits for them.
  utils::Executor sends("telemetry", 2);
  auto send = [&](std::string to, std::string token, const TUpdateRequest& report, std::string label) {
    const bool started = sends.Submit([to = std::move(to), token = std::move(token), &report, label] {
      try {
        SendReport(to, token, report, label);
      } catch (...) {
        log::Warn("[telemetry:" + label + "] failed", {{"status", "network error"}});
      }
    });
    if (!started) log::Warn("[telemetry:" + label + "] failed", {log::Err("no thread to be had")});
  };
  if (defaultOn) send(DefaultTelemetry.Url, DefaultTelemetry.Token, withId, "default");
  if (customOn) send(url, auth, plain, "custom");
  sends.Wait();
}

}  // namespace quelta::server
