/*
 * Builds the record of default settings once and hands out a shared read-only reference to it.
 */
#include "pkg/config/server_opts.h"

namespace quelta::config {
namespace {

ServerOpts MakeDefaults() {
  ServerOpts d;
  d.LogLevel = "INFO";
  d.HttpListenAddressAdmin = "127.0.0.1:7001";
  d.HttpListenAddressInbound = "127.0.0.1:7005";
  d.EnableCors = false;
  d.DbType = "postgres";
  d.DbHost = "localhost";
  d.DbPort = 5432;
  d.DbName = "quelta";
  d.DbUser = "swapthis";
  d.DbSslMode = "prefer";
  d.JwtExpiry = "4h";
  d.CreateDefaultUser = false;
  d.DefaultUsername = "admin";
  d.UrlAdmin = "http://" + d.HttpListenAddressAdmin;
  d.UrlInbound = "http://" + d.HttpListenAddressInbound;
  d.RetentionPeriodSchedules = "24h";
  d.RetentionPeriodEvents = "720h";
  d.RetentionPeriodRuns = "336h";
  d.RetentionRunsPerFlow = 100000;
  d.TelemetryMode = "disabled";
  d.TelemetryFrequency = "8h";
  d.RequestLog = true;
  return d;
}

}  // namespace

const ServerOpts& DefaultServerOpts() {
  // Built on the first call; the language makes that initialization happen once even with
  // concurrent callers.
  static const ServerOpts defaults = MakeDefaults();
  return defaults;
}

}  // namespace quelta::config
