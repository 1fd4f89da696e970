/*
 * Turns the configured sources into a ServerOpts record, then checks that record and fills in its
 * derived fields. ReadServerOpts loads the optional file, walks the parameter table and stores
 * each winning value in the field its row points at. CheckServerOpts runs its rules in a fixed
 * order and returns the first failure as a message. It writes decoded keys, the absolute data
 * directory and a missing expiry back into the same record, so a record that failed may already be
 * partly completed.
 */
#include "pkg/config/settings.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <limits>

#include "pkg/config/config_file.h"
#include "pkg/config/config_param.h"
#include "pkg/utils/cryption.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/utils.h"

namespace quelta::config {
namespace {

using namespace std::chrono_literals;

// Decodes hexadecimal text (digits in either case); none for an odd length or a non-hex
// character.
std::optional<std::string> DecodeHex(std::string_view hex) {
  // Besides refusing half a byte, this keeps hex[i + 1] in range in the loop below.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Leaves the key in two forms, hex text and raw bytes. A generated key is stored as text too, so
// checking the same record again takes the configured branch and keeps that key.
Result<void> CheckSigningKey(ServerOpts& opts, const CheckLog& log) {
  if (!opts.JwtSigningSecret.empty()) {
    auto bytes = DecodeHex(opts.JwtSigningSecret);
    // The limits count decoded bytes, so 64 to 128 hex digits pass. The test for a failed decode
    // must come first, as the others dereference the result.
    if (!bytes || bytes->size() < 32 || bytes->size() > 64) {
      return Fail(
          "JWT signing secret must be a hex-encoded string representing at least 32 bytes, up "
          "to and including 64 bytes");
    }
    opts.JwtSigningSecretBytes = std::move(*bytes);
    // Logs the length, not the key itself.
    log.debug("using configured JWT signing secret (" +
              std::to_string(opts.JwtSigningSecretBytes.size()) + " bytes)");
    return {};
  }
  auto key = utils::GenerateRandomBytes(64);
  if (!key) return Fail("could not generate a random 64-byte JWT signing secret", key.error());
  opts.JwtSigningSecret = utils::HexEncode(*key);
  opts.JwtSigningSecretBytes = std::move(*key);
  opts.JwtSigningSecretGenerated = true;
  log.debug("generated random 64-byte JWT signing secret");
  return {};
}

Result<void> CheckSecretVariablesKey(ServerOpts& opts) {
  // Cleared before the early return, so bytes from an earlier check do not survive once the key is
  // empty.
  opts.SecretVariablesKeyBytes.clear();
  if (opts.SecretVariablesKey.empty()) return {};
  auto bytes = DecodeHex(opts.SecretVariablesKey);
  // The message spells out the length, so it has to change together with kSealKeyBytes.
  if (!bytes || bytes->size() != utils::kSealKeyBytes) {
    return Fail("secret variables key must be a hex-encoded string representing exactly 32 bytes");
  }
  opts.SecretVariablesKeyBytes = std::move(*bytes);
  return {};
}

Result<void> CheckDataDir(ServerOpts& opts) {
  if (opts.DataDirectory.empty()) return {};
  std::error_code ec;
  // Resolved against the current directory at the time of the check. This overload reports failure
  // through ec, which becomes a settings error instead of an exception.
  std::filesystem::path abs = std::filesystem::absolute(opts.DataDirectory, ec);
  if (ec) return Fail("unable to locate data_dir " + opts.DataDirectory);
  std::string text = abs.lexically_normal().string();
  // Normalizing keeps a trailing slash: "./data/" under /srv becomes "/srv/data/", then
  // "/srv/data". The size test leaves the root "/" alone.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  auto exists = utils::PathExists(text);
  // A path that cannot be examined is reported like one that is absent.
  if (!exists || !*exists) return Fail("data_dir does not exist: " + text);
  opts.DataDirectory = text;
  return {};
}

// Both bounds are inclusive. Text that does not parse gives false, so callers report it with the
// same message as a value out of range.
bool DurationWithin(const std::string& text, std::chrono::nanoseconds lo,
                    std::chrono::nanoseconds hi) {
  auto d = utils::ParseDuration(text);
  return d && *d >= lo && *d <= hi;
}

// The parts of a URL the telemetry check needs: its scheme and its host, both present.
struct UrlParts {
  // Lower-cased by ParseUrl, so "HTTPS" matches "https".
  std::string scheme;
  // Holds neither user info nor port, and stays empty when the URL has none; callers must test for
  // that. An IPv6 literal keeps its brackets.
  std::string host;
};

// Cuts the URL from the left: scheme up to the first colon, authority after "//", then host.
// Malformed text gives none, whereas a missing host is returned as an empty string.
std::optional<UrlParts> ParseUrl(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, '+', '-' and '.' may follow. "localhost:80" therefore
    // passes as scheme "localhost" and is refused later for its empty host.
    if (!alpha && !(i > 0 && other)) return std::nullopt;
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an earlier '@' inside it is dropped as well: "u@h:80"
  // leaves "h:80".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Colons inside brackets belong to the IPv6 address, so "[::1]:80" must be cut at the bracket
  // and not at the first colon.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.find(' ') != std::string_view::npos) return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

// The URL rules apply to "custom" and "both", while the length and frequency rules below apply in
// every mode, "disabled" included.
Result<void> CheckTelemetry(const ServerOpts& opts) {
  const std::string& mode = opts.TelemetryMode;
  if (mode != "disabled" && mode != "default" && mode != "custom" && mode != "both") {
    return Fail("invalid telemetry mode " + mode + " (use disabled|default|custom|both)");
  }
  if (mode == "custom" || mode == "both") {
    if (opts.TelemetryUrl.empty()) {
      return Fail("QUELTA_TELEMETRY_URL is required for modes 'custom' or 'both'");
    }
    auto url = ParseUrl(opts.TelemetryUrl);
    if (!url || url->scheme.empty() || url->host.empty()) {
      return Fail("QUELTA_TELEMETRY_URL is not a valid URL");
    }
    if (url->scheme != "http" && url->scheme != "https") {
      return Fail("QUELTA_TELEMETRY_URL requires http/https scheme");
    }
    if (opts.TelemetryFrequency.empty()) {
      return Fail("QUELTA_TELEMETRY_FREQUENCY is required for modes 'custom' or 'both'");
    }
  }
  if (opts.TelemetryId.size() > 50) return Fail("QUELTA_TELEMETRY_ID too long; max 50 characters");
  if (opts.TelemetryAuth.size() > 255) {
    return Fail("QUELTA_TELEMETRY_AUTH too long; max 255 characters");
  }
  if (!opts.TelemetryFrequency.empty()) {
    auto frequency = utils::ParseDuration(opts.TelemetryFrequency);
    if (!frequency) {
      return Fail("QUELTA_TELEMETRY_FREQUENCY is invalid: " + opts.TelemetryFrequency);
    }
    // Both ends are allowed: "1h" and "24h" pass, "59m" and "25h" fail.
    if (*frequency < 1h || *frequency > 24h) {
      return Fail("QUELTA_TELEMETRY_FREQUENCY must be between 1h and 24h");
    }
  }
  return {};
}

}  // namespace

Result<void> LoadConfigFile(Sources& sources, const std::string& path) {
  auto exists = utils::PathExists(path);
  if (!exists || !*exists) return Fail("configuration file not found at " + path);
  auto values = ReadConfigFile(path);
  if (!values) return Fail("failed to read config file at " + path + ": " + values.error().message);
  // Reached only after a successful read, so a failed load leaves the file values already in the
  // sources as they were.
  sources.SetFileValues(*values);
  return {};
}

Result<ServerOpts> ReadServerOpts(Sources& sources, const std::string& config_path) {
  // Must precede the loop, whose lookups consult the file values.
  if (!config_path.empty()) {
    if (auto loaded = LoadConfigFile(sources, config_path); !loaded) {
      return std::unexpected(loaded.error());
    }
  }
  ServerOpts opts;
  // Each row carries a member pointer, and its type selects the typed read. A new string, bool or
  // int setting is thus filled in by its table row alone.
  for (const ConfigParam& param : Params()) {
    if (auto* s = std::get_if<std::string ServerOpts::*>(&param.Field)) {
      // s points at the member pointer held in the variant: *s is that pointer, and opts.* applies
      // it to the record.
      opts.**s = sources.GetString(param.Key);
    } else if (auto* b = std::get_if<bool ServerOpts::*>(&param.Field)) {
      auto value = sources.GetBool(param.Key);
      if (!value) return std::unexpected(value.error());
      opts.**b = *value;
    } else {
      auto value = sources.GetInt(param.Key);
      if (!value) return std::unexpected(value.error());
      // The parsed value can be wider than int, so it is checked before narrowing: 99999999999 is
      // refused here instead of being cut to some other port.
      if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        return Fail("invalid value for " + param.Key + ": " + sources.GetString(param.Key) +
                    " (out of range)");
      }
      // Int is the one type left. A further type added to the variant would also land in this
      // branch and make std::get throw.
      opts.*std::get<int ServerOpts::*>(param.Field) = static_cast<int>(*value);
    }
  }
  // Unless set, the addresses the servers are reached at follow their listen addresses.
  if (!sources.IsSet("url_admin")) opts.UrlAdmin = UrlOfListenAddress(opts.HttpListenAddressAdmin);
  // A value set to empty counts as set and is kept. These two steps follow the loop because they
  // need the final listen addresses.
  if (!sources.IsSet("url_inbound")) opts.UrlInbound = UrlOfListenAddress(opts.HttpListenAddressInbound);
  // Assigned last, so it names the file actually loaded, whatever the loop stored.
  opts.ConfigPath = config_path;
  return opts;
}

std::string UrlOfListenAddress(std::string_view address) {
  if (address.empty()) return "";
  // Splits at the last colon, so "[fe80::1]:9" gives "[fe80::1]" and ":9". Without a colon the
  // whole text is the host.
  std::string_view host = address.substr(0, address.rfind(':'));
  // Keeps its colon, so an address without a port adds nothing to the URL. It is cut before the
  // host is replaced, since it depends on the original host length.
  std::string_view port = address.substr(host.size());
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return "http://" + std::string(host) + std::string(port);
}

Result<void> CheckServerOpts(ServerOpts& opts, const CheckLog& log) {
  const std::string& level = opts.LogLevel;
  if (level != "TRACE" && level != "DEBUG" && level != "INFO" && level != "WARN" &&
      level != "ERROR") {
    return Fail("invalid log level '" + level + "'; valid values are TRACE|DEBUG|INFO|WARN|ERROR");
  }
  // Applied before the other rules so the debug lines of the key check already run under the
  // chosen level. Both callbacks are called untested, so an empty one would throw.
  log.apply_level(level);

  if (auto ok = CheckSigningKey(opts, log); !ok) return ok;
  if (auto ok = CheckSecretVariablesKey(opts); !ok) return ok;
  if (auto ok = CheckDataDir(opts); !ok) return ok;

  if (opts.DbType != "postgres") return Fail("invalid db_type: " + opts.DbType + " (expected postgres)");
  if (opts.DbHost.empty()) return Fail("db_host is required");
  // 0 is also what an empty setting reads as.
  if (opts.DbPort == 0) return Fail("db_port is required");
  if (opts.DbName.empty()) return Fail("db_name is required");
  if (opts.DbUser.empty()) return Fail("db_user is required");
  if (opts.DbPassword.empty()) return Fail("db_password is required");
  if (auto ok = CheckSslMode(opts.DbSslMode); !ok) return ok;

  // Reached when a source sets the expiry to empty text; the value repeats the one in
  // MakeDefaults.
  if (opts.JwtExpiry.empty()) {
    opts.JwtExpiry = "4h";
  } else if (!DurationWithin(opts.JwtExpiry, 15min, 168h)) {
    return Fail("jwt_expiry is invalid: " + opts.JwtExpiry + " (15m - 168h allowed)");
  }

  if (opts.HttpListenAddressAdmin.empty()) return Fail("listen_address_admin is required");
  if (opts.UrlAdmin.empty()) return Fail("admin-url is required");
  // An empty inbound URL is accepted only while the inbound listener is off, that is, has no
  // address.
  if (opts.UrlInbound.empty() && !opts.HttpListenAddressInbound.empty()) {
    return Fail("inbound-url is required");
  }
  // Empty retention periods pass unparsed. For the others only the syntax is checked, not a range.
  if (!opts.RetentionPeriodSchedules.empty() && !utils::ParseDuration(opts.RetentionPeriodSchedules)) {
    return Fail("--retention-period-schedules is invalid: " + opts.RetentionPeriodSchedules);
  }
  if (!opts.RetentionPeriodEvents.empty() && !utils::ParseDuration(opts.RetentionPeriodEvents)) {
    return Fail("--retention-period-events is invalid: " + opts.RetentionPeriodEvents);
  }
  if (!opts.RetentionPeriodRuns.empty() && !utils::ParseDuration(opts.RetentionPeriodRuns)) {
    return Fail("--retention-period-runs is invalid: " + opts.RetentionPeriodRuns);
  }
  if (opts.RetentionRunsPerFlow < 0) return Fail("--retention-runs-per-flow must not be negative");
  if (opts.HttpIpHeaderInbound.size() > 60) {
    return Fail("inbound-ip-header is too long; max 60 characters");
  }
  if (opts.HttpIpHeaderAdmin.size() > 60) return Fail("admin-ip-header is too long; max 60 characters");
  return CheckTelemetry(opts);
}

Result<void> CheckSslMode(const std::string& mode) {
  // Matching is exact, so "PREFER" fails. The message below repeats this list and must change with
  // it.
  static constexpr std::array<const char*, 6> kModes = {"disable", "allow",     "prefer",
                                                        "require", "verify-ca", "verify-full"};
  for (const char* m : kModes) {
    if (mode == m) return {};
  }
  return Fail("db_sslmode should be one of [disable allow prefer require verify-ca verify-full]");
}

}  // namespace quelta::config
