/*
 * Pins the settings table and the order in which sources override each other. The table tests
 * compare the rows of Params() with hand-written lists of keys, types and default texts, so adding
 * or moving a setting has to be matched here. The Sources tests register the table on a fresh
 * object, supply values from the file, the environment and flags, and read back the winner.
 */
#include "pkg/config/config_param.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace quelta::config {
namespace {

// Exact-key linear search that throws on a miss, so a misspelled key fails its test by name. The
// result refers into the table and relies on Params() handing out storage that outlives the call.
const ConfigParam& Row(const std::string& key) {
  for (const auto& p : Params()) {
    if (p.Key == key) return p;
  }
  throw std::runtime_error("no row " + key);
}

TEST(SettingsTable, HasItsRowsInOrderWithDerivedNames) {
  const std::vector<std::string> keys = {
      "log_level", "config_file", "listen_address_admin", "listen_address_inbound",
      "ip_header_admin", "ip_header_inbound", "enable_cors", "db_type", "db_host", "db_port",
      "db_name", "db_user", "db_password", "db_sslmode", "data_dir", "jwt_signing_secret",
      "jwt_expiry", "secret_variables_key", "create_default_user", "default_username", "default_password", "url_admin",
      "url_inbound", "retention_period_schedules", "retention_period_events", "retention_period_runs",
      "retention_runs_per_flow", "telemetry_mode",
      "telemetry_id", "telemetry_url", "telemetry_auth", "telemetry_frequency",
      "request_log", "metrics_token"};
  // ASSERT, not EXPECT: with differing sizes the loop below could index past the end of the table.
  ASSERT_EQ(Params().size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const ConfigParam& p = Params()[i];
    EXPECT_EQ(p.Key, keys[i]);
    // Both names are rebuilt from the key: "db_host" gives the flag "db-host" and the variable
    // "QUELTA_DB_HOST".
    std::string flag = keys[i], env = "QUELTA_";
    for (char& c : flag) c = c == '_' ? '-' : c;
    for (char c : keys[i]) env += static_cast<char>(std::toupper(c));
    EXPECT_EQ(p.FlagName, flag);
    EXPECT_EQ(p.EnvVar, env);
    EXPECT_FALSE(p.Description.empty()) << p.Key;
  }
  // Written out literally, so a mistake shared by the loop above and the table would still show.
  EXPECT_EQ(Row("telemetry_frequency").FlagName, "telemetry-frequency");
  EXPECT_EQ(Row("telemetry_frequency").EnvVar, "QUELTA_TELEMETRY_FREQUENCY");
}

TEST(SettingsTable, TypesAndDefaultsComeFromTheDefaultsRecord) {
  struct Case {
    std::string key;
    ValueType type;
    std::string default_text;
  };
  // Defaults are compared as text whatever the type, so the integer 5432 is expected as "5432" and
  // a false bool as "false".
  const Case cases[] = {
      {"log_level", ValueType::String, "INFO"},
      {"config_file", ValueType::String, ""},
      {"listen_address_admin", ValueType::String, "127.0.0.1:7001"},
      {"listen_address_inbound", ValueType::String, "127.0.0.1:7005"},
      {"enable_cors", ValueType::Bool, "false"},
      {"request_log", ValueType::Bool, "true"},
      {"metrics_token", ValueType::String, ""},
      {"db_type", ValueType::String, "postgres"},
      {"db_host", ValueType::String, "localhost"},
      {"db_port", ValueType::Int, "5432"},
      {"db_name", ValueType::String, "quelta"},
      {"db_user", ValueType::String, "swapthis"},
      {"db_password", ValueType::String, ""},
      {"db_sslmode", ValueType::String, "prefer"},
      {"jwt_signing_secret", ValueType::String, ""},
      {"jwt_expiry", ValueType::String, "4h"},
      {"secret_variables_key", ValueType::String, ""},
      {"create_default_user", ValueType::Bool, "false"},
      {"default_username", ValueType::String, "admin"},
      {"default_password", ValueType::String, ""},
      {"url_admin", ValueType::String, "http://127.0.0.1:7001"},
      {"url_inbound", ValueType::String, "http://127.0.0.1:7005"},
      {"retention_period_schedules", ValueType::String, "24h"},
      {"retention_period_events", ValueType::String, "720h"},
      {"retention_period_runs", ValueType::String, "336h"},
      {"retention_runs_per_flow", ValueType::Int, "100000"},
      {"telemetry_mode", ValueType::String, "disabled"},
      {"telemetry_frequency", ValueType::String, "8h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Row(c.key).Type, c.type) << c.key;
    EXPECT_EQ(Row(c.key).DefaultText(), c.default_text) << c.key;
  }
}

TEST(SettingsTable, HelpTextNamesTheEnvironmentVariable) {
  EXPECT_EQ(Row("db_host").GetDesc(), "Database host address\n ENV: QUELTA_DB_HOST\n");
  // A copy, so that clearing the description leaves the shared table intact for other tests.
  ConfigParam bare = Row("db_host");
  bare.Description.clear();
  // Without a description its whole line goes, newline included, leaving just the ENV line.
  EXPECT_EQ(bare.GetDesc(), " ENV: QUELTA_DB_HOST\n");
  EXPECT_EQ(Row("ip_header_inbound").Description, Row("ip_header_admin").Description);
  EXPECT_EQ(Row("telemetry_mode").Description, "disabled | default | custom | both");
}

TEST(Sources, FlagThenEnvironmentEvenEmptyThenFileThenDefault) {
  Sources s;
  RegisterAll(s);
  ::unsetenv("QUELTA_DB_HOST");
  // The variable is cleared first because one inherited from the calling shell would beat the
  // default.
  EXPECT_EQ(s.GetString("db_host"), "localhost");

  s.SetFileValues({{"DB_Host", "from-file"}});  // file keys are matched without case
  EXPECT_EQ(s.GetString("db_host"), "from-file");

  ::setenv("QUELTA_DB_HOST", "", 1);  // set but empty still wins
  EXPECT_EQ(s.GetString("db_host"), "");

  s.SetFlag("db_host", "from-flag");
  // The variable is still set to empty here, so this shows the flag beating it.
  EXPECT_EQ(s.GetString("db_host"), "from-flag");

  // At this point flag, environment and file all hold a value, and the forced default has to beat
  // all three.
  Row("db_host").ForceDefault(s);
  EXPECT_EQ(s.GetString("db_host"), "localhost");
  ::unsetenv("QUELTA_DB_HOST");
}

TEST(Sources, TypedReadsAcceptPlainSpellingsAndRefuseOthers) {
  Sources s;
  RegisterAll(s);
  for (const char* yes : {"true", "TRUE", "t", "1"}) {
    s.SetFileValues({{"enable_cors", yes}});
    // Comparing the result itself with a bool also fails when it holds an error, so no separate
    // success check is needed.
    EXPECT_EQ(s.GetBool("enable_cors"), true) << yes;
  }
  // Empty text reads as false instead of being refused.
  for (const char* no : {"false", "F", "0", ""}) {
    s.SetFileValues({{"enable_cors", no}});
    EXPECT_EQ(s.GetBool("enable_cors"), false) << no;
  }
  // "54x" starts with digits on purpose: the whole text must be a number, not just a prefix.
  s.SetFileValues({{"enable_cors", "maybe"}, {"db_port", "54x"}});
  EXPECT_EQ(s.GetBool("enable_cors").error().message,
            "invalid value for enable_cors: maybe (expected true or false)");
  EXPECT_EQ(s.GetInt("db_port").error().message,
            "invalid value for db_port: 54x (expected an integer)");
  s.SetFileValues({{"db_port", "6543"}});
  EXPECT_EQ(s.GetInt("db_port"), 6543);
  s.SetFileValues({{"db_port", ""}});
  // Empty text reads as 0, the value CheckServerOpts reports as a missing port.
  EXPECT_EQ(s.GetInt("db_port"), 0);
}

}  // namespace
}  // namespace quelta::config
