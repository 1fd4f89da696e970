/*
 * Exercises the reading, completing and checking of server options. The check tests start from a
 * record that passes and change a few fields, which ties each expected message to one rule. The
 * reading tests write temporary YAML files, set environment variables and reuse one Sources object
 * over several loads. Names of temporary files carry the process id, so test processes running
 * side by side do not collide. The current directory and the environment are restored before any
 * assertion that could leave the test early.
 */
#include "pkg/config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/config_param.h"

namespace quelta::config {
namespace {

namespace fs = std::filesystem;

// What a check reported through its CheckLog: the last level applied, and the debug lines in order
// of arrival.
struct Recorded {
  std::string level;
  std::vector<std::string> debug;
};

// The callbacks hold r by reference, so the record must outlive the returned CheckLog.
CheckLog Recorder(Recorded& r) {
  return CheckLog{[&r](const std::string& l) { r.level = l; },
                  [&r](const std::string& m) { r.debug.push_back(m); }};
}

// Copies the shared defaults and adds the password, the one thing they lack to be accepted.
ServerOpts Valid() {
  ServerOpts o = DefaultServerOpts();
  o.DbPassword = "pw";
  return o;
}

// Runs the check on the valid defaults changed by `change`; "" means accepted.
std::string Check(const std::function<void(ServerOpts&)>& change) {
  // A fresh record for each call, so no case sees what an earlier one changed or what the check
  // completed.
  ServerOpts o = Valid();
  change(o);
  Recorded r;
  auto ok = CheckServerOpts(o, Recorder(r));
  return ok ? "" : ok.error().message;
}

TEST(CheckServerOpts, DefaultsStopAtTheMissingDatabasePassword) {
  ServerOpts o = DefaultServerOpts();
  Recorded r;
  auto ok = CheckServerOpts(o, Recorder(r));
  ASSERT_FALSE(ok);
  // The database type, host, port, name and user are checked earlier and have usable defaults, so
  // the password is the first rule to fail.
  EXPECT_EQ(ok.error().message, "db_password is required");
  // The level is reported although the check fails, because it is applied before the later rules
  // run.
  EXPECT_EQ(r.level, "INFO");
}

TEST(CheckServerOpts, RulesAndTheirMessages) {
  using O = ServerOpts&;
  const std::string sig = "JWT signing secret must be a hex-encoded string representing at least "
                          "32 bytes, up to and including 64 bytes";
  const std::string sealing = "secret variables key must be a hex-encoded string representing exactly 32 bytes";
  // Each case changes the valid record and names the expected message. Key lengths sit on the
  // limits: 62 hex digits are 31 bytes, 64 are 32, 128 are 64 and 130 are 65. The 65-digit key
  // fails for its odd length, and the one ending in "g" has an even length but a bad digit.
  const std::pair<std::function<void(O)>, std::string> cases[] = {
      {[](O o) { o.LogLevel = "info"; },
       "invalid log level 'info'; valid values are TRACE|DEBUG|INFO|WARN|ERROR"},
      {[](O o) { o.LogLevel = "DEBUG"; }, ""},
      {[](O o) { o.JwtSigningSecret = std::string(62, 'a'); }, sig},
      {[](O o) { o.JwtSigningSecret = std::string(64, 'A'); }, ""},
      {[](O o) { o.JwtSigningSecret = std::string(128, 'f'); }, ""},
      {[](O o) { o.JwtSigningSecret = std::string(130, 'f'); }, sig},
      {[](O o) { o.JwtSigningSecret = std::string(65, 'a'); }, sig},
      {[](O o) { o.JwtSigningSecret = std::string(63, 'a') + "g"; }, sig},
      {[](O o) { o.SecretVariablesKey = std::string(64, 'F'); }, ""},
      {[](O o) { o.SecretVariablesKey = std::string(62, 'a'); }, sealing},
      {[](O o) { o.SecretVariablesKey = std::string(66, 'a'); }, sealing},
      {[](O o) { o.SecretVariablesKey = std::string(128, 'a'); }, sealing},
      {[](O o) { o.SecretVariablesKey = std::string(63, 'a') + "g"; }, sealing},
      {[](O o) { o.DataDirectory = "/no/such/quelta/dir"; }, "data_dir does not exist: /no/such/quelta/dir"},
      {[](O o) { o.DbType = "mysql"; }, "invalid db_type: mysql (expected postgres)"},
      {[](O o) { o.DbHost = ""; }, "db_host is required"},
      {[](O o) { o.DbPort = 0; }, "db_port is required"},
      {[](O o) { o.DbName = ""; }, "db_name is required"},
      {[](O o) { o.DbUser = ""; }, "db_user is required"},
      {[](O o) { o.DbSslMode = "PREFER"; },
       "db_sslmode should be one of [disable allow prefer require verify-ca verify-full]"},
      {[](O o) { o.DbSslMode = "verify-full"; }, ""},
      {[](O o) { o.JwtExpiry = "15m"; }, ""},
      {[](O o) { o.JwtExpiry = "168h"; }, ""},
      {[](O o) { o.JwtExpiry = "14m59s"; }, "jwt_expiry is invalid: 14m59s (15m - 168h allowed)"},
      {[](O o) { o.JwtExpiry = "169h"; }, "jwt_expiry is invalid: 169h (15m - 168h allowed)"},
      {[](O o) { o.JwtExpiry = "soon"; }, "jwt_expiry is invalid: soon (15m - 168h allowed)"},
      {[](O o) { o.HttpListenAddressAdmin = ""; }, "listen_address_admin is required"},
      {[](O o) { o.UrlAdmin = ""; }, "admin-url is required"},
      {[](O o) { o.UrlInbound = ""; }, "inbound-url is required"},
      {[](O o) { o.UrlInbound = "", o.HttpListenAddressInbound = ""; }, ""},
      {[](O o) { o.RetentionPeriodSchedules = "1d"; }, "--retention-period-schedules is invalid: 1d"},
      {[](O o) { o.RetentionPeriodEvents = "x"; }, "--retention-period-events is invalid: x"},
      {[](O o) { o.RetentionPeriodEvents = ""; o.RetentionPeriodSchedules = ""; }, ""},
      {[](O o) { o.HttpIpHeaderInbound = std::string(61, 'h'); },
       "inbound-ip-header is too long; max 60 characters"},
      {[](O o) { o.HttpIpHeaderAdmin = std::string(60, 'h'); }, ""},
      {[](O o) { o.HttpIpHeaderAdmin = std::string(61, 'h'); },
       "admin-ip-header is too long; max 60 characters"},
      {[](O o) { o.TelemetryMode = "on"; },
       "invalid telemetry mode on (use disabled|default|custom|both)"},
      {[](O o) { o.TelemetryMode = "custom"; },
       "QUELTA_TELEMETRY_URL is required for modes 'custom' or 'both'"},
      {[](O o) { o.TelemetryMode = "both", o.TelemetryUrl = "ftp://t.example/x"; },
       "QUELTA_TELEMETRY_URL requires http/https scheme"},
      {[](O o) { o.TelemetryMode = "custom", o.TelemetryUrl = "HTTPS://t.example/x"; }, ""},
      {[](O o) { o.TelemetryMode = "custom", o.TelemetryUrl = "t.example/x"; },
       "QUELTA_TELEMETRY_URL is not a valid URL"},
      {[](O o) { o.TelemetryMode = "custom", o.TelemetryUrl = "mailto:a@b"; },
       "QUELTA_TELEMETRY_URL is not a valid URL"},
      {[](O o) { o.TelemetryMode = "custom", o.TelemetryUrl = "http://"; },
       "QUELTA_TELEMETRY_URL is not a valid URL"},
      {[](O o) {
         // The URL has to be valid because it is checked first, and the frequency has to be
         // cleared because its default "8h" would satisfy the rule.
         o.TelemetryMode = "custom", o.TelemetryUrl = "http://t", o.TelemetryFrequency = "";
       },
       "QUELTA_TELEMETRY_FREQUENCY is required for modes 'custom' or 'both'"},
      {[](O o) { o.TelemetryId = std::string(51, 'i'); }, "QUELTA_TELEMETRY_ID too long; max 50 characters"},
      {[](O o) { o.TelemetryAuth = std::string(256, 'a'); },
       "QUELTA_TELEMETRY_AUTH too long; max 255 characters"},
      {[](O o) { o.TelemetryFrequency = "1h"; }, ""},
      {[](O o) { o.TelemetryFrequency = "24h"; }, ""},
      {[](O o) { o.TelemetryFrequency = "59m"; }, "QUELTA_TELEMETRY_FREQUENCY must be between 1h and 24h"},
      {[](O o) { o.TelemetryFrequency = "25h"; }, "QUELTA_TELEMETRY_FREQUENCY must be between 1h and 24h"},
      {[](O o) { o.TelemetryFrequency = "often"; }, "QUELTA_TELEMETRY_FREQUENCY is invalid: often"},
      {[](O o) { o.TelemetryFrequency = ""; }, ""},
  };
  // The changes are functions and cannot be printed, so the index identifies a failing case.
  int i = 0;
  for (const auto& [change, want] : cases) {
    EXPECT_EQ(Check(change), want) << "case " << i;
    ++i;
  }
}

TEST(CheckServerOpts, TheFirstFailingRuleWins) {
  // Three fields are bad at once. The host is checked before the name, and telemetry comes last.
  EXPECT_EQ(Check([](ServerOpts& o) {
              o.DbHost = "";
              o.DbName = "";
              o.TelemetryMode = "bad";
            }),
            "db_host is required");
  // The log level is the very first rule, so it hides the missing host.
  EXPECT_EQ(Check([](ServerOpts& o) {
              o.LogLevel = "x";
              o.DbHost = "";
            }),
            "invalid log level 'x'; valid values are TRACE|DEBUG|INFO|WARN|ERROR");
}

TEST(CheckServerOpts, SigningKeyIsDecodedOrFreshlyGenerated) {
  ServerOpts given = Valid();
  given.JwtSigningSecret = std::string(64, 'A');
  Recorded r;
  ASSERT_TRUE(CheckServerOpts(given, Recorder(r)));
  // Each pair "AA" decodes to 10 * 16 + 10 = 170, or 0xaa, so 64 digits give 32 such bytes. It
  // also shows that upper-case digits are accepted.
  EXPECT_EQ(given.JwtSigningSecretBytes, std::string(32, '\xaa'));
  EXPECT_EQ(r.debug, std::vector<std::string>{"using configured JWT signing secret (32 bytes)"});
  EXPECT_FALSE(given.JwtSigningSecretGenerated);

  // Two records are checked without a key so that their generated keys can be compared.
  ServerOpts a = Valid(), b = Valid();
  Recorded ra, rb;
  ASSERT_TRUE(CheckServerOpts(a, Recorder(ra)));
  ASSERT_TRUE(CheckServerOpts(b, Recorder(rb)));
  EXPECT_EQ(a.JwtSigningSecretBytes.size(), 64u);
  // Two hex digits for each of the 64 random bytes.
  EXPECT_EQ(a.JwtSigningSecret.size(), 128u);
  // npos means no character outside the set was found: the text is lower-case hex throughout.
  EXPECT_EQ(a.JwtSigningSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Equal keys by chance would take 512 matching random bits, so equality means the key is not
  // random.
  EXPECT_NE(a.JwtSigningSecretBytes, b.JwtSigningSecretBytes);
  EXPECT_EQ(ra.debug, std::vector<std::string>{"generated random 64-byte JWT signing secret"});
  EXPECT_TRUE(a.JwtSigningSecretGenerated);
}

TEST(CheckServerOpts, SecretVariablesKeyIsDecodedWhenGiven) {
  ServerOpts o = Valid();
  Recorded r;
  // Having no key is accepted and leaves the decoded bytes empty.
  ASSERT_TRUE(CheckServerOpts(o, Recorder(r)));
  EXPECT_EQ(o.SecretVariablesKeyBytes, "");
  o.SecretVariablesKey = std::string(64, 'A');
  // Checks the same record a second time. The first run stored a generated signing key as text,
  // and this run has to accept it as a configured one.
  ASSERT_TRUE(CheckServerOpts(o, Recorder(r)));
  EXPECT_EQ(o.SecretVariablesKeyBytes, std::string(32, '\xaa'));
}

TEST(CheckServerOpts, CompletesExpiryAndDataDirectory) {
  fs::path base = fs::temp_directory_path() / ("quelta-datadir-" + std::to_string(::getpid()));
  fs::create_directories(base / "data");
  fs::path old = fs::current_path();
  // The data directory is given as a relative path, so the test has to stand in its parent for it
  // to resolve.
  fs::current_path(base);
  ServerOpts o = Valid();
  o.JwtExpiry = "";
  // The leading dot segment and the trailing slash should both be gone from the completed path.
  o.DataDirectory = "./data/";
  Recorded r;
  auto ok = CheckServerOpts(o, Recorder(r));
  // Moves out before the directory is deleted, and before the ASSERT below, which returns from the
  // test on failure.
  fs::current_path(old);
  fs::remove_all(base);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(o.JwtExpiry, "4h");
  EXPECT_EQ(o.DataDirectory, (base / "data").string());
}

TEST(UrlOfListenAddress, EveryInterfaceBecomesLoopback) {
  // Addresses without a host or with an every-interface host change to loopback of their family,
  // while a specific host, such as the bracketed link-local one, is kept. The empty address stands
  // for a listener that is off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:7001", "http://127.0.0.1:7001"}, {":7005", "http://127.0.0.1:7005"},
      {"0.0.0.0:80", "http://127.0.0.1:80"},       {"[::]:7001", "http://[::1]:7001"},
      {"[fe80::1]:9", "http://[fe80::1]:9"},       {"flows.example:7001", "http://flows.example:7001"},
      {"", ""},
  };
  for (const auto& [address, url] : cases) EXPECT_EQ(UrlOfListenAddress(address), url) << address;
}

TEST(ReadServerOpts, FillsEveryFieldFromTheWinningSource) {
  fs::path file = fs::temp_directory_path() / ("quelta-read-" + std::to_string(::getpid()) + ".yaml");
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before it is read. Its config_file entry is a decoy for the ConfigPath check
  // below.
  std::ofstream(file) << "db_port: 6000\nenable_cors: true\ndb_name: fromfile\nconfig_file: other\n";
  ::setenv("QUELTA_DB_NAME", "fromenv", 1);
  Sources s;
  RegisterAll(s);
  auto opts = ReadServerOpts(s, file.string());
  ::unsetenv("QUELTA_DB_NAME");
  ASSERT_TRUE(opts) << opts.error().message;
  EXPECT_EQ(opts->DbPort, 6000);
  EXPECT_TRUE(opts->EnableCors);
  // The file says "fromfile", but the environment ranks above it.
  EXPECT_EQ(opts->DbName, "fromenv");
  // No source sets the host, so the default comes through.
  EXPECT_EQ(opts->DbHost, "localhost");
  EXPECT_EQ(opts->UrlAdmin, "http://127.0.0.1:7001");
  // The path passed in wins over the "other" that the file itself names.
  EXPECT_EQ(opts->ConfigPath, file.string());

  // This number is above 2147483647, the largest 32-bit int, yet still a valid integer, so it
  // reaches the range check instead of failing to parse.
  std::ofstream(file) << "db_port: 99999999999\n";
  auto big = ReadServerOpts(s, file.string());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "invalid value for db_port: 99999999999 (out of range)");
  fs::remove(file);

  // Unless given, the URLs follow the listen addresses; one given (even empty) holds.
  std::ofstream(file) << "listen_address_admin: 0.0.0.0:8001\nlisten_address_inbound: 10.0.0.5:8005\n";
  // Success here also shows that a load replaces the earlier file values: the out-of-range port
  // from the previous file would otherwise still fail.
  auto moved = ReadServerOpts(s, file.string());
  ASSERT_TRUE(moved) << moved.error().message;
  // The every-interface host becomes loopback with its port kept, while the specific inbound
  // address below is used as it stands.
  EXPECT_EQ(moved->UrlAdmin, "http://127.0.0.1:8001");
  EXPECT_EQ(moved->UrlInbound, "http://10.0.0.5:8005");
  ::setenv("QUELTA_URL_INBOUND", "", 1);
  // The admin URL now comes from the file and the inbound one from the environment, as empty text.
  // Neither may be derived from the listen address.
  std::ofstream(file) << "listen_address_admin: :8001\nurl_admin: https://flows.example\n";
  auto given = ReadServerOpts(s, file.string());
  ::unsetenv("QUELTA_URL_INBOUND");
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->UrlAdmin, "https://flows.example");
  // Reading accepts the empty URL; refusing it while the inbound listener is on is left to
  // CheckServerOpts.
  EXPECT_EQ(given->UrlInbound, "");

  auto missing = ReadServerOpts(s, "/no/such/quelta.yaml");
  // ASSERT because error() may be called only on a failed result.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "configuration file not found at /no/such/quelta.yaml");
}

}  // namespace
}  // namespace quelta::config
