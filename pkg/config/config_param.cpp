#include "pkg/config/config_param.h"

#include <CLI/CLI.hpp>

#include <cctype>

namespace quelta::config {
namespace {

constexpr char kIpHeaderHelp[] =
    "If provided, HTTP client IP is determined from first item in the given header, instead of "
    "the remote address";
constexpr char kRetentionHelp[] =
    " will be deleted after this period. Accepts durations like 30m (minutes) or 72h (hours). "
    "Setting value to empty string disables retention.";

using Field = decltype(ConfigParam::Field);

ConfigParam Row(std::string key, Field field, std::string description) {
  ConfigParam p;
  p.Key = std::move(key);
  p.FlagName = p.Key;
  for (char& c : p.FlagName) {
    if (c == '_') c = '-';
  }
  p.EnvVar = "QUELTA_";
  for (char c : p.Key) p.EnvVar += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p.Description = std::move(description);
  p.Field = field;
  // The defaults come from the defaults record, by type.
  const ServerOpts& d = DefaultServerOpts();
  if (auto* s = std::get_if<std::string ServerOpts::*>(&field)) {
    p.Type = ValueType::String;
    p.DefaultString = d.**s;
  } else if (auto* b = std::get_if<bool ServerOpts::*>(&field)) {
    p.Type = ValueType::Bool;
    p.DefaultBool = d.**b;
  } else {
    p.Type = ValueType::Int;
    p.DefaultInt = d.*std::get<int ServerOpts::*>(field);
  }
  return p;
}

std::vector<ConfigParam> MakeTable() {
  using O = ServerOpts;
  return {
      Row("log_level", &O::LogLevel, "Server output verbosity/level [TRACE|DEBUG|INFO|WARN|ERROR]"),
      Row("config_file", &O::ConfigPath, "path to configuration file (See command default-config)"),
      Row("listen_address_admin", &O::HttpListenAddressAdmin, "bind address: admin HTTP server"),
      Row("listen_address_inbound", &O::HttpListenAddressInbound,
          "bind address: inbound HTTP server"),
      Row("ip_header_admin", &O::HttpIpHeaderAdmin, kIpHeaderHelp),
      Row("ip_header_inbound", &O::HttpIpHeaderInbound, kIpHeaderHelp),
      Row("enable_cors", &O::EnableCors, "Enable lenient CORS on admin/inbound HTTP servers"),
      Row("db_type", &O::DbType, "Database type. Available: [ postgres ]"),
      Row("db_host", &O::DbHost, "Database host address"),
      Row("db_port", &O::DbPort, "Database host port"),
      Row("db_name", &O::DbName, "Database name"),
      Row("db_user", &O::DbUser, "Database username"),
      Row("db_password", &O::DbPassword, "Database password"),
      Row("db_sslmode", &O::DbSslMode,
          "Database sslmode [disable|allow|prefer|require|verify-ca|verify-full]"),
      Row("data_dir", &O::DataDirectory, "Data directory"),
      Row("jwt_signing_secret", &O::JwtSigningSecret,
          "JWT signing secret, specified as a hex-encoded value representing at least 32 bytes. "
          "Defaults to random 64-byte secret, which invalidates existing JWTs on server restart"),
      Row("jwt_expiry", &O::JwtExpiry,
          "Expiry time of JWTs for API authentication; default: 4h min: 15m max:168h (7 days)"),
      Row("secret_variables_key", &O::SecretVariablesKey,
          "Key that encrypts the values of secret variables in the database, specified as a "
          "hex-encoded value of 32 bytes. Empty: secret values are stored unencrypted"),
      Row("create_default_user", &O::CreateDefaultUser,
          "If no users exist on startup, create a default user on server startup"),
      Row("default_username", &O::DefaultUsername, "used with create-default-user"),
      Row("default_password", &O::DefaultPassword, "Used with create-default-user"),
      Row("url_admin", &O::UrlAdmin, "URL where admin server is available. No trailing slash."),
      Row("url_inbound", &O::UrlInbound,
          "URL where inbound server is available. No trailing slash."),
      Row("retention_period_schedules", &O::RetentionPeriodSchedules,
          std::string("Completed schedule trigger data") + kRetentionHelp),
      Row("retention_period_events", &O::RetentionPeriodEvents,
          std::string("Event data") + kRetentionHelp),
      Row("retention_period_runs", &O::RetentionPeriodRuns,
          std::string("Run history (recorded live runs, their input, output and trace)") + kRetentionHelp),
      Row("retention_runs_per_flow", &O::RetentionRunsPerFlow,
          "Recorded live runs kept per flow, the newest; 0 keeps all"),
      Row("telemetry_mode", &O::TelemetryMode, "disabled | default | custom | both"),
      Row("telemetry_id", &O::TelemetryId, "Unique identifier for custom telemetry"),
      Row("telemetry_url", &O::TelemetryUrl, "Destination URL for custom telemetry"),
      Row("telemetry_auth", &O::TelemetryAuth,
          "Bearer token for Authorization header, for custom telemetry"),
      Row("telemetry_frequency", &O::TelemetryFrequency,
          "How often custom telemetry is sent, besides begin/end events; accepts 1h to 24h"),
      Row("request_log", &O::RequestLog,
          "Log one info line per inbound request: method, path without query, status, duration, "
          "flow id and run status"),
      Row("metrics_token", &O::MetricsToken,
          "Bearer token required by GET /metrics on the admin server; empty disables the route"),
  };
}

}  // namespace

const char* ValueTypeName(ValueType type) {
  switch (type) {
    case ValueType::Bool:
      return "bool";
    case ValueType::Int:
      return "int";
    case ValueType::String:
      break;
  }
  return "string";
}

std::string ConfigParam::DefaultText() const {
  switch (Type) {
    case ValueType::Bool:
      return DefaultBool ? "true" : "false";
    case ValueType::Int:
      return std::to_string(DefaultInt);
    case ValueType::String:
      break;
  }
  return DefaultString;
}

std::string ConfigParam::GetDesc() const {
  if (Description.empty()) return " ENV: " + EnvVar + "\n";
  return Description + "\n ENV: " + EnvVar + "\n";
}

void ConfigParam::RegisterEnv(Sources& sources) const {
  sources.SetDefault(Key, DefaultText());
  sources.BindEnv(Key, EnvVar);
}

void ConfigParam::AddCommandFlag(CLI::App& command, CommandFlags& flags) const {
  const std::string name = "--" + FlagName;
  switch (Type) {
    case ValueType::Bool:
      command.add_flag(name, flags.bools[Key] = DefaultBool, GetDesc());
      break;
    case ValueType::Int:
      command.add_option(name, flags.ints[Key] = DefaultInt, GetDesc())
          ->default_str(DefaultText());
      break;
    case ValueType::String: {
      auto* option = command.add_option(name, flags.strings[Key] = DefaultString, GetDesc());
      if (!DefaultString.empty()) option->default_str(DefaultString);
      break;
    }
  }
}

void ConfigParam::BindCommandFlag(Sources& sources, const CLI::App& command,
                                  const CommandFlags& flags) const {
  const CLI::Option* option = command.get_option_no_throw("--" + FlagName);
  if (option == nullptr || option->count() == 0) return;
  switch (Type) {
    case ValueType::Bool:
      sources.SetFlag(Key, flags.bools.at(Key) ? "true" : "false");
      break;
    case ValueType::Int:
      sources.SetFlag(Key, std::to_string(flags.ints.at(Key)));
      break;
    case ValueType::String:
      sources.SetFlag(Key, flags.strings.at(Key));
      break;
  }
}

void ConfigParam::ForceDefault(Sources& sources) const { sources.Force(Key, DefaultText()); }

const std::vector<ConfigParam>& Params() {
  static const std::vector<ConfigParam> table = MakeTable();
  return table;
}

void RegisterAll(Sources& sources) {
  for (const auto& param : Params()) param.RegisterEnv(sources);
}

}  // namespace quelta::config
