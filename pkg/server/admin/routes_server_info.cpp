// The server's build and settings summary, and the catalogue of node types the
// editor offers.

#include <shared_mutex>

#include "pkg/core/build_info.h"
#include "pkg/registry/registry.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

namespace {

// The answer of the server-info endpoint, its members in this order. Carries no
// secret: the signing key is reported only as "fixed" or "dynamic", and the
// database, telemetry and secret-variables settings not at all.
struct TServerInfo {
  std::string BuildVersion;
  std::string BuildCommit;
  std::string BuildTime;
  std::string InstanceId;
  std::string LogLevel;
  bool EnableCors = false;
  std::string JwtSigningSecret;
  std::string JwtExpiry;
  std::string ListenAddressAdmin;
  std::string ListenAddressInbound;
  std::string UrlAdmin;
  std::string UrlInbound;
  std::string RetentionPeriodSchedules;
  std::string RetentionPeriodEvents;
  std::string TelemetryMode;
  int64_t ServersLive = 1;

  static constexpr auto JsonFields() {
    using R = TServerInfo;
    return std::tuple{utils::Field("build_version", &R::BuildVersion),
                      utils::Field("build_commit", &R::BuildCommit),
                      utils::Field("build_time", &R::BuildTime),
                      utils::Field("instance_id", &R::InstanceId),
                      utils::Field("log_level", &R::LogLevel),
                      utils::Field("enable_cors", &R::EnableCors),
                      utils::Field("jwt_signing_secret", &R::JwtSigningSecret),
                      utils::Field("jwt_expiry", &R::JwtExpiry),
                      utils::Field("listen_address_admin", &R::ListenAddressAdmin),
                      utils::Field("listen_address_inbound", &R::ListenAddressInbound),
                      utils::Field("url_admin", &R::UrlAdmin),
                      utils::Field("url_inbound", &R::UrlInbound),
                      utils::Field("retention_period_schedules", &R::RetentionPeriodSchedules),
                      utils::Field("retention_period_events", &R::RetentionPeriodEvents),
                      utils::Field("telemetry_mode", &R::TelemetryMode),
                      utils::Field("servers_live", &R::ServersLive)};
  }
};

// Fills the summary; the options and the instance id do not change while the
// server runs, the count of live servers does.
TServerInfo GetServerDetails(const RouteServices& s) {
  const config::ServerOpts& o = s.Opts;
  return TServerInfo{.BuildVersion = core::BuildVersion(),
                     .BuildCommit = core::BuildCommit(),
                     .BuildTime = core::BuildTime(),
                     .InstanceId = s.InstanceId,
                     .LogLevel = o.LogLevel,
                     .EnableCors = o.EnableCors,
                     .JwtSigningSecret = o.JwtSigningSecretGenerated ? "dynamic" : "fixed",
                     .JwtExpiry = o.JwtExpiry,
                     .ListenAddressAdmin = o.HttpListenAddressAdmin,
                     .ListenAddressInbound = o.HttpListenAddressInbound,
                     .UrlAdmin = o.UrlAdmin,
                     .UrlInbound = o.UrlInbound,
                     .RetentionPeriodSchedules = o.RetentionPeriodSchedules,
                     .RetentionPeriodEvents = o.RetentionPeriodEvents,
                     .TelemetryMode = o.TelemetryMode,
                     .ServersLive = s.ServersLive ? s.ServersLive() : 1};
}

}  // namespace

void handleRouteAdminServerInfo(RouteServices& s, httpserver::Context& c) {
  SendRecord(c.response, 200, GetServerDetails(s));
}

void handleRouteSpecAll(RouteServices&, httpserver::Context& c) {
  auto catalogue = registry::Global().Catalogue();
  if (!catalogue) return SendApiError(c.response, 500, "could not encode node catalogue");
  c.response.SendJson(200, std::move(*catalogue));
}

}  // namespace quelta::server
