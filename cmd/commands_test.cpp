// The maintenance commands and the settings, run through the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/program_test_support.h"
#include "pkg/core/build_info.h"
#include "pkg/db/migrate.h"

namespace quelta::cmd {
namespace {

using testing::Outcome;
using testing::RunQuelta;
namespace fs = std::filesystem;

// Runs the program with chosen arguments, environment and configuration files, then compares its
// exit status and output with text built here. The first tests cover the informational commands,
// whose output is mostly matched in full. The WithConfigFile tests write settings into a scratch
// directory and start `server` with a setting that must be refused, so the fatal message shows
// which value was used and which check came first. HasFatal finds that message in the log.
// Revision 21 appears in several expectations, which have to change together when a migration is
// added.
std::string Facts() {
  // A build fact that was not set is empty and is printed as "unknown".
  auto fact = [](const std::string& v) { return v.empty() ? std::string("unknown") : v; };
  return "version: " + fact(core::BuildVersion()) + "\ncommit: " + fact(core::BuildCommit()) +
         "\nbuild time: " + fact(core::BuildTime()) + "\ndatabase revision: 21\n";
}

TEST(Commands, VersionInEveryForm) {
  // All three forms must give identical text; `--db` changes nothing in it.
  for (const auto& args : {std::vector<std::string>{"version"}, {"version", "--db"}, {"--version"}}) {
    Outcome r = RunQuelta(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out, Facts()) << args.back();
  }
}

TEST(Commands, RootWithoutArgumentsPrintsItsHelp) {
  Outcome r = RunQuelta({});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so this tests the beginning of the
  // help without fixing the rest.
  EXPECT_EQ(r.out.rfind("\nQuelta v" + core::BuildVersion() + "\n\nDocumentation:\n  ", 0), 0u) << r.out;
  for (const char* command : {"server", "adduser", "default-config", "dump-db-migrations", "legal",
                              "version"}) {
    EXPECT_NE(r.out.find(command), std::string::npos) << command;
  }
  // `help` shows the same help, its usage line naming the program.
  Outcome root_help = RunQuelta({"help"});
  EXPECT_EQ(root_help.status, 0);
  EXPECT_NE(root_help.out.find("Usage: quelta [OPTIONS] [SUBCOMMAND]"), std::string::npos) << root_help.out;
  Outcome help = RunQuelta({"help", "server"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--db-host"), std::string::npos);
  EXPECT_NE(help.out.find("--secret-variables-key"), std::string::npos);
  // The help for a command names the environment variable of a setting as well as its flag.
  EXPECT_NE(help.out.find("QUELTA_SECRET_VARIABLES_KEY"), std::string::npos);
}

TEST(Commands, ParserErrorsEndWithStatusOne) {
  Outcome unknown = RunQuelta({"frobnicate"});
  EXPECT_EQ(unknown.status, 1);
  // The parser's message goes to standard output in exactly this form, while standard error only
  // has to mention the argument.
  EXPECT_EQ(unknown.out, "The following argument was not expected: frobnicate\n");
  EXPECT_NE(unknown.err.find("frobnicate"), std::string::npos);

  // The value is not a number, so the parser refuses it and names the flag.
  Outcome wrong_type = RunQuelta({"server", "--db-port", "many"});
  EXPECT_EQ(wrong_type.status, 1);
  EXPECT_NE(wrong_type.out.find("--db-port"), std::string::npos);
}

TEST(Commands, LegalHintAndNotices) {
  Outcome hint = RunQuelta({"legal"});
  // Leaving out the option is not an error here, unlike `dump-db-migrations` without options,
  // which ends with status 1.
  EXPECT_EQ(hint.status, 0);
  EXPECT_EQ(hint.out,
            "\nPlease specify one of:\n  --third-party  for third party notices and open source "
            "licenses\n");

  // The notices are compared with the file in the source tree. If it could not be opened, `stored`
  // would stay empty and the library names below would not be found.
  std::ifstream file(std::string(QUELTA_SOURCE_DIR) + "/files/THIRD_PARTY_LICENSES.txt");
  std::stringstream stored;
  stored << file.rdbuf();
  Outcome notices = RunQuelta({"legal", "--third-party"});
  EXPECT_EQ(notices.status, 0);
  // The command adds one line end after the stored text.
  EXPECT_EQ(notices.out, stored.str() + "\n");
  for (const char* library : {"nlohmann-json", "SpiderMonkey", "RE2", "Boost", "libcurl", "libpqxx",
                              "libpq", "date", "yaml-cpp", "toml++", "CLI11", "spdlog", "fmt",
                              "OpenSSL", "libxcrypt", "libuuid", "c-ares", "React", "marked", "DOMPurify"}) {
    EXPECT_NE(stored.str().find(library), std::string::npos) << library;
  }
}

TEST(Commands, DumpMigrations) {
  Outcome none = RunQuelta({"dump-db-migrations"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Error: at least --up or --down options are required\n");

  auto files = db::MigrationFiles();
  // Fatal, because the lambda below dereferences `files`.
  ASSERT_TRUE(files) << files.error().message;
  const std::string header =
      "/* Quelta " + core::BuildVersion() + ". Target database revision: 21 */\n";
  // Builds the expected dump: the header once, then for each chosen file a banner, a blank line,
  // the content and two line ends. The files keep the order in which MigrationFiles gives them.
  auto expected = [&](bool up, bool down) {
    std::string out = header;
    for (const auto& f : *files) {
      // A name without ".up" counts as a down migration.
      bool is_up = f.name.find(".up") != std::string::npos;
      if ((is_up && up) || (!is_up && down)) {
        out += "\n/* ********** " + f.name + " */\n\n" + f.content + "\n\n";
      }
    }
    return out;
  };
  Outcome up = RunQuelta({"dump-db-migrations", "--up"});
  EXPECT_EQ(up.status, 0);
  EXPECT_EQ(up.out, expected(true, false));
  size_t count = 0;
  // Counts the ends of the banners, resuming one character after each match. This checks the
  // number of up migrations against a fixed value, which comparing with MigrationFiles alone would
  // not do.
  for (size_t at = up.out.find(".up.sql */"); at != std::string::npos; at = up.out.find(".up.sql */", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 21u);
  // Lower revisions must come first, so that the dump can be applied from top to bottom.
  EXPECT_LT(up.out.find("000001_init.up.sql"), up.out.find("000017_update_webhook_output.up.sql"));

  Outcome both = RunQuelta({"dump-db-migrations", "--up", "--down"});
  EXPECT_EQ(both.out, expected(true, true));
  // With both options the files stay in name order, so the down file of a revision comes before
  // its up file.
  EXPECT_LT(both.out.find("000003_event.down.sql"), both.out.find("000003_event.up.sql"));
}

// The exact output of `default-config`, without a line end after the closing brace. Keys are in
// alphabetical order, numbers and booleans are unquoted, and durations are strings. A new or
// changed default must be entered here and in the YAML form below.
constexpr char kDefaultJson[] = R"({
    "config_file": "",
    "create_default_user": false,
    "data_dir": "",
    "db_host": "localhost",
    "db_name": "quelta",
    "db_password": "",
    "db_port": 5432,
    "db_sslmode": "prefer",
    "db_type": "postgres",
    "db_user": "swapthis",
    "default_password": "",
    "default_username": "admin",
    "enable_cors": false,
    "ip_header_admin": "",
    "ip_header_inbound": "",
    "jwt_expiry": "4h",
    "jwt_signing_secret": "",
    "listen_address_admin": "127.0.0.1:7001",
    "listen_address_inbound": "127.0.0.1:7005",
    "log_level": "INFO",
    "metrics_token": "",
    "request_log": true,
    "retention_period_events": "720h",
    "retention_period_runs": "336h",
    "retention_period_schedules": "24h",
    "retention_runs_per_flow": 100000,
    "secret_variables_key": "",
    "telemetry_auth": "",
    "telemetry_frequency": "8h",
    "telemetry_id": "",
    "telemetry_mode": "disabled",
    "telemetry_url": "",
    "url_admin": "http://127.0.0.1:7001",
    "url_inbound": "http://127.0.0.1:7005"
})";

// The same settings in YAML, starting with the document marker and ending with a line end. Empty
// strings are written as `""` so that they do not read as null.
constexpr char kDefaultYaml[] = R"(---
config_file: ""
create_default_user: false
data_dir: ""
db_host: localhost
db_name: quelta
db_password: ""
db_port: 5432
db_sslmode: prefer
db_type: postgres
db_user: swapthis
default_password: ""
default_username: admin
enable_cors: false
ip_header_admin: ""
ip_header_inbound: ""
jwt_expiry: 4h
jwt_signing_secret: ""
listen_address_admin: 127.0.0.1:7001
listen_address_inbound: 127.0.0.1:7005
log_level: INFO
metrics_token: ""
request_log: true
retention_period_events: 720h
retention_period_runs: 336h
retention_period_schedules: 24h
retention_runs_per_flow: 100000
secret_variables_key: ""
telemetry_auth: ""
telemetry_frequency: 8h
telemetry_id: ""
telemetry_mode: disabled
telemetry_url: ""
url_admin: http://127.0.0.1:7001
url_inbound: http://127.0.0.1:7005
)";

// Gives each test its own directory, removed again afterwards even when an assertion has failed.
class WithConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quelta-cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the full path to hand to the program. The extension in `name` matters, as it selects
  // how the file is parsed. The stream is closed before the return, so the text is on disk when
  // the program starts.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(WithConfigFile, DefaultConfigIgnoresEnvironmentAndFile) {
  std::string file = Write("c.yaml", "db_host: fromfile\n");
  // File and environment both set the host, and the environment also sets the port. Any of these
  // values leaking into the output would break the exact comparisons below.
  std::map<std::string, std::string> env = {
      {"QUELTA_DB_HOST", "fromenv"}, {"QUELTA_CONFIG_FILE", file}, {"QUELTA_DB_PORT", "1"}};
  Outcome json = RunQuelta({"default-config"}, env);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, kDefaultJson);
  Outcome yaml = RunQuelta({"default-config", "--yml"}, env);
  EXPECT_EQ(yaml.status, 0);
  EXPECT_EQ(yaml.out, kDefaultYaml);
}

// The fatal line of the server's start-up, as the log writes it.
bool HasFatal(const Outcome& r, const std::string& message) {
  // The message must end the line or be followed by a space and further text. A message that
  // merely begins with the same letters therefore does not count.
  return r.out.find(" FTL " + message + "\n") != std::string::npos ||
         r.out.find(" FTL " + message + " ") != std::string::npos;
}

TEST_F(WithConfigFile, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  // log_level is checked first and named in its message, so it shows which source won.
  std::string file = Write("c.json", R"({"LOG_LEVEL": "from-file"})");
  auto level = [](const std::string& v) {
    return "invalid log level '" + v + "'; valid values are TRACE|DEBUG|INFO|WARN|ERROR";
  };
  // All three sources are set to different invalid levels, so the level quoted in the error
  // identifies the winner. The runs below take away one source at a time.
  Outcome flag = RunQuelta({"server", "--config-file", file, "--log-level", "from-flag"},
                           {{"QUELTA_LOG_LEVEL", "from-env"}});
  EXPECT_EQ(flag.status, 1);
  EXPECT_TRUE(HasFatal(flag, level("from-flag"))) << flag.out;

  Outcome env = RunQuelta({"server", "--config-file", file}, {{"QUELTA_LOG_LEVEL", "from-env"}});
  EXPECT_TRUE(HasFatal(env, level("from-env"))) << env.out;

  // A variable that is set but empty still counts as given; it does not fall back to "from-file".
  Outcome empty_env = RunQuelta({"server", "--config-file", file}, {{"QUELTA_LOG_LEVEL", ""}});
  EXPECT_TRUE(HasFatal(empty_env, level(""))) << empty_env.out;

  // Here the path of the file comes from the environment too, and the level can only come from the
  // file.
  Outcome from_file = RunQuelta({"server"}, {{"QUELTA_CONFIG_FILE", file}});
  EXPECT_TRUE(HasFatal(from_file, level("from-file"))) << from_file.out;

  Outcome defaults = RunQuelta({"server"});
  EXPECT_EQ(defaults.status, 1);
  // With defaults alone the log level passes, and the empty default password is the first value to
  // be refused.
  EXPECT_TRUE(HasFatal(defaults, "db_password is required")) << defaults.out;
  EXPECT_NE(defaults.out.find(" INF Quelta v" + core::BuildVersion() + "\n"), std::string::npos);
}

TEST_F(WithConfigFile, EmptyEnvironmentValueOverridesTheFile) {
  std::string file = Write("c.env", "db_host=db.example\ndb_password=pw\n");
  // The file gives a usable host, so this error can only come from the empty variable replacing
  // it.
  Outcome r = RunQuelta({"server", "--config-file", file}, {{"QUELTA_DB_HOST", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasFatal(r, "db_host is required")) << r.out;
  // The flag wins over that empty environment value: the check then gets further.
  Outcome flagged = RunQuelta({"server", "--config-file", file, "--db-host", "db.example",
                               "--db-name", ""},
                              {{"QUELTA_DB_HOST", ""}});
  // The host now passes, and the next failure is the name, whose default was replaced by the empty
  // flag value.
  EXPECT_TRUE(HasFatal(flagged, "db_name is required")) << flagged.out;
}

// "--name=" is the empty value, as service units write it; the next argument stays one.
TEST_F(WithConfigFile, FlagWithEqualsSignAndNothingAfterIsAnEmptyValue) {
  const std::map<std::string, std::string> env = {{"QUELTA_DB_PASSWORD", "pw"}};
  // In the first case, if `--db-host=` took the next argument as its value, the host would be
  // "--db-name=x" and its check would pass. The last case also shows that an empty inbound address
  // is accepted, since the complaint is about the admin address.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"server", "--db-host=", "--db-name=x"}, "db_host is required"},
      {{"server", "--db-name=", "--db-host", "h"}, "db_name is required"},
      {{"server", "--log-level="}, "invalid log level ''; valid values are TRACE|DEBUG|INFO|WARN|ERROR"},
      {{"server", "--listen-address-inbound=", "--log-level", "DEBUG", "--listen-address-admin="},
       "listen_address_admin is required"},
  };
  for (const auto& [args, message] : cases) {
    Outcome r = RunQuelta(args, env);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_TRUE(HasFatal(r, message)) << message << "\n" << r.out;
  }
  // A flag without a value takes none: "--enable-cors=" stays as the parser reads it.
  Outcome cors = RunQuelta({"server", "--enable-cors=", "--db-host="}, env);
  // Reaching the host check shows that the parser accepted `--enable-cors=` and went on to the
  // next flag.
  EXPECT_TRUE(HasFatal(cors, "db_host is required")) << cors.out;
}

TEST_F(WithConfigFile, ConfigurationFileProblemsAreFatal) {
  std::string missing = (dir_ / "missing.yaml").string();
  Outcome not_found = RunQuelta({"server", "--config-file", missing});
  EXPECT_EQ(not_found.status, 1);
  EXPECT_TRUE(HasFatal(not_found, "configuration file not found at " + missing)) << not_found.out;

  // The content is the same valid YAML each time, so the extension alone causes the failure.
  // "c.YAML" is refused because the match is case-sensitive.
  for (const char* name : {"c.ini", "c.hcl", "c.YAML"}) {
    std::string path = Write(name, "db_host: x\n");
    Outcome r = RunQuelta({"server"}, {{"QUELTA_CONFIG_FILE", path}});
    EXPECT_EQ(r.status, 1) << name;
    // The reason after the colon differs between files and is not compared.
    EXPECT_NE(r.out.find(" FTL failed to read config file at " + path + ": "), std::string::npos)
        << r.out;
  }
}

TEST_F(WithConfigFile, EveryCheckMessageEndsTheServerWithStatusOne) {
  // The password is the one setting whose default does not pass, so adding it makes the base valid
  // and leaves each case to fail on its own change.
  const std::map<std::string, std::string> valid = {{"QUELTA_DB_PASSWORD", "pw"}};
  // Many values lie just past a limit: 62 hex digits are 31 bytes where 32 are needed, 169h
  // exceeds 168h, 61 characters exceed 60, 51 exceed 50, 256 exceed 255, and 25h exceeds 24h. The
  // telemetry id, length and frequency cases that leave the mode unset show that those checks also
  // apply in the default mode, "disabled". The URL cases do set a mode, because only "custom" and
  // "both" require a URL.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"QUELTA_LOG_LEVEL", "info"}},
       "invalid log level 'info'; valid values are TRACE|DEBUG|INFO|WARN|ERROR"},
      {{{"QUELTA_JWT_SIGNING_SECRET", std::string(62, 'a')}},
       "JWT signing secret must be a hex-encoded string representing at least 32 bytes, up to "
       "and including 64 bytes"},
      {{{"QUELTA_DATA_DIR", "/no/such/dir"}}, "data_dir does not exist: /no/such/dir"},
      {{{"QUELTA_DB_TYPE", "mysql"}}, "invalid db_type: mysql (expected postgres)"},
      {{{"QUELTA_DB_HOST", ""}}, "db_host is required"},
      {{{"QUELTA_DB_PORT", "0"}}, "db_port is required"},
      {{{"QUELTA_DB_NAME", ""}}, "db_name is required"},
      {{{"QUELTA_DB_USER", ""}}, "db_user is required"},
      {{{"QUELTA_DB_PASSWORD", ""}}, "db_password is required"},
      {{{"QUELTA_DB_SSLMODE", "on"}},
       "db_sslmode should be one of [disable allow prefer require verify-ca verify-full]"},
      {{{"QUELTA_JWT_EXPIRY", "169h"}}, "jwt_expiry is invalid: 169h (15m - 168h allowed)"},
      {{{"QUELTA_LISTEN_ADDRESS_ADMIN", ""}}, "listen_address_admin is required"},
      {{{"QUELTA_URL_ADMIN", ""}}, "admin-url is required"},
      {{{"QUELTA_URL_INBOUND", ""}}, "inbound-url is required"},
      {{{"QUELTA_RETENTION_PERIOD_SCHEDULES", "1d"}}, "--retention-period-schedules is invalid: 1d"},
      {{{"QUELTA_RETENTION_PERIOD_EVENTS", "1w"}}, "--retention-period-events is invalid: 1w"},
      {{{"QUELTA_RETENTION_PERIOD_RUNS", "2w"}}, "--retention-period-runs is invalid: 2w"},
      {{{"QUELTA_RETENTION_RUNS_PER_FLOW", "-1"}}, "--retention-runs-per-flow must not be negative"},
      {{{"QUELTA_IP_HEADER_INBOUND", std::string(61, 'x')}},
       "inbound-ip-header is too long; max 60 characters"},
      {{{"QUELTA_IP_HEADER_ADMIN", std::string(61, 'x')}},
       "admin-ip-header is too long; max 60 characters"},
      {{{"QUELTA_TELEMETRY_MODE", "loud"}},
       "invalid telemetry mode loud (use disabled|default|custom|both)"},
      {{{"QUELTA_TELEMETRY_MODE", "custom"}},
       "QUELTA_TELEMETRY_URL is required for modes 'custom' or 'both'"},
      {{{"QUELTA_TELEMETRY_MODE", "both"}, {"QUELTA_TELEMETRY_URL", "not a url"}},
       "QUELTA_TELEMETRY_URL is not a valid URL"},
      {{{"QUELTA_TELEMETRY_MODE", "custom"}, {"QUELTA_TELEMETRY_URL", "ftp://t.example"}},
       "QUELTA_TELEMETRY_URL requires http/https scheme"},
      {{{"QUELTA_TELEMETRY_MODE", "custom"}, {"QUELTA_TELEMETRY_URL", "https://t.example"},
        {"QUELTA_TELEMETRY_FREQUENCY", ""}},
       "QUELTA_TELEMETRY_FREQUENCY is required for modes 'custom' or 'both'"},
      {{{"QUELTA_TELEMETRY_ID", std::string(51, 'i')}},
       "QUELTA_TELEMETRY_ID too long; max 50 characters"},
      {{{"QUELTA_TELEMETRY_AUTH", std::string(256, 'a')}},
       "QUELTA_TELEMETRY_AUTH too long; max 255 characters"},
      {{{"QUELTA_TELEMETRY_FREQUENCY", "soon"}}, "QUELTA_TELEMETRY_FREQUENCY is invalid: soon"},
      {{{"QUELTA_TELEMETRY_FREQUENCY", "25h"}}, "QUELTA_TELEMETRY_FREQUENCY must be between 1h and 24h"},
      {{{"QUELTA_ENABLE_CORS", "sometimes"}},
       "invalid value for enable_cors: sometimes (expected true or false)"},
  };
  for (const auto& [change, message] : cases) {
    // A fresh copy for each case, so one case's change does not carry over into the next.
    std::map<std::string, std::string> env = valid;
    // Assignment replaces an existing entry, which the empty-password case needs: it must
    // overwrite "pw".
    for (const auto& [k, v] : change) env[k] = v;
    Outcome r = RunQuelta({"server"}, env);
    EXPECT_EQ(r.status, 1) << message;
    // The log is printed on failure because a different check may have stopped the server first.
    EXPECT_TRUE(HasFatal(r, message)) << message << "\n" << r.out;
  }
}

}  // namespace
}  // namespace quelta::cmd
