// `adduser`, driven through a pseudo-terminal against a real PostgreSQL database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <regex>

#include "cmd/program_test_support.h"
#include "pkg/utils/bcrypt.h"
#include "tests/support/test_database.h"

namespace quelta::cmd {
namespace {

using testing::Outcome;
using testing::PtySession;
using testing::RunQuelta;
namespace fs = std::filesystem;

// Checks `adduser` from its configuration errors, through both prompts, to the row stored in
// PostgreSQL. The fixture gives each test a scratch directory; ConfigForDatabase adds a migrated
// database and must run before Sql, since both work on `db_`. Prompted runs wait for a prompt,
// send a line, then take the exit status from Finish, while runs without a terminal compare the
// captured output. The prompt texts here must stay equal to those AskCredentials prints, or
// WaitFor has nothing to find.
constexpr char kUserPrompt[] = "Enter Username (min 5 chars): ";
constexpr char kPasswordPrompt[] = "Enter Password (5-255 chars): ";

class AddUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("quelta-adduser-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration file with the test database's settings (the schema is made by a
  // first `server` start, which ends once the database is ready).
  // A configuration file `name` for a fresh database, migrated by `server` reading it; a
  // name ending in "env" is written in dotenv form, any other in YAML.
  std::string ConfigForDatabase(const std::string& name = "quelta.yaml") {
    // `db_` is null until this line, so tests that never call this method need no PostgreSQL. A
    // second call would replace the first database.
    db_ = std::make_unique<quelta::testing::TestDatabase>();
    auto p = db_->params();
    std::string path = (dir_ / name).string();
    // Only the ending counts: ".env" and "c.env" give `db_host=...`, "quelta.yaml" gives `db_host:
    // ...`.
    const bool dotenv = name.ends_with("env");
    const char* sep = dotenv ? "=" : ": ";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server reads it. The password is a filler, but it cannot be empty because the settings check
    // requires one.
    std::ofstream(path) << "db_host" << sep << p.at("host") << "\ndb_port" << sep << p.at("port")
                        << "\ndb_user" << sep << p.at("user") << "\ndb_name" << sep << p.at("dbname")
                        << "\ndb_password" << sep << "unused\ndb_sslmode" << sep << "disable\n"
                        << "listen_address_admin" << sep << busy_.Address() << "\nlisten_address_inbound" << sep
                        << "\"\"\n";
    Outcome migrated = RunQuelta({"server", "--config-file", path});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The server's exit status is left unchecked, as this start is meant to end
    // early.
    EXPECT_NE(migrated.out.find("database migration complete"), std::string::npos) << migrated.out;
    return path;
  }

  // Opens its own connection for each call, so it sees what the program has committed. The result
  // keeps its rows after the connection closes.
  pqxx::result Sql(const std::string& sql) {
    pqxx::connection c(db_->connection_string());
    pqxx::work w(c);
    pqxx::result r = w.exec(sql);
    w.commit();
    return r;
  }

  fs::path dir_;
  std::unique_ptr<quelta::testing::TestDatabase> db_;
  // The first `server` start migrates, then shuts down since it cannot listen here.
  testing::OccupiedPort busy_;
};

TEST_F(AddUser, NeedsAConfigurationFile) {
  Outcome none = RunQuelta({"adduser"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Error: config file path required.\n");

  std::string missing = (dir_ / "none.yaml").string();
  Outcome not_found = RunQuelta({"adduser"}, {{"QUELTA_CONFIG_FILE", missing}});
  EXPECT_EQ(not_found.status, 1);
  // The whole of standard error must be one line: date, time, then the message. The missing-option
  // message above goes to standard output without a timestamp.
  EXPECT_TRUE(std::regex_match(
      not_found.err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d configuration file not found at )" +
                 missing + "\n")))
      << not_found.err;

  std::string bad = (dir_ / "bad.json").string();
  std::ofstream(bad) << "{";
  Outcome unreadable = RunQuelta({"adduser", "--config-file", bad});
  EXPECT_EQ(unreadable.status, 1);
  // Only the part up to the colon is compared, since the parser's own wording follows it.
  EXPECT_NE(unreadable.err.find(" failed to read config file at " + bad + ": "), std::string::npos)
      << unreadable.err;
}

TEST_F(AddUser, DatabaseSettingsAreCheckedInOrder) {
  std::string path = (dir_ / "c.env").string();
  // With the password missing in most cases, an earlier message also proves that its check runs
  // before the password check. The port is absent too, so its default has to pass.
  std::ofstream(path) << "db_host=h\ndb_name=n\ndb_user=u\n";  // no password
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"QUELTA_DB_HOST", ""}}, "db_host is required"},
      {{{"QUELTA_DB_PORT", "0"}}, "db_port is required"},
      {{{"QUELTA_DB_NAME", ""}}, "db_name is required"},
      {{{"QUELTA_DB_USER", ""}}, "db_user is required"},
      {{}, "db_password is required"},
      {{{"QUELTA_DB_PASSWORD", "pw"}, {"QUELTA_DB_SSLMODE", "always"}},
       "db_sslmode should be one of [disable allow prefer require verify-ca verify-full]"},
      // db_type is not looked at.
      {{{"QUELTA_DB_TYPE", "mysql"}, {"QUELTA_DB_HOST", ""}}, "db_host is required"},
  };
  // Taken by value, so the path can be added to `env` although `cases` is const.
  for (auto [env, message] : cases) {
    env["QUELTA_CONFIG_FILE"] = path;
    Outcome r = RunQuelta({"adduser"}, env);
    EXPECT_EQ(r.status, 1) << message;
    // Cuts off the timestamp: the date fills positions 0-9, a space is at 10, the time fills
    // 11-18. Searching from 11 finds the space at 19, so the message starts at 20.
    EXPECT_EQ(r.err.substr(r.err.find(' ', 11) + 1), message + "\n") << r.err;
  }
}

TEST_F(AddUser, CreatesTheUserWithoutEchoingThePassword) {
  if (!quelta::testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
  std::string config = ConfigForDatabase();

  PtySession s({"adduser", "--config-file", config}, {});
  ASSERT_TRUE(s.WaitFor(kUserPrompt)) << s.Output();
  EXPECT_NE(s.Output().find("database connected: "), std::string::npos);
  // The terminal turns each "\n" into "\r\n"; runs without a terminal are compared with a plain
  // "\n".
  EXPECT_NE(s.Output().find("existing users: 0\r\n"), std::string::npos) << s.Output();
  s.Send("  alice-admin \n");  // surrounding blanks are trimmed before the check
  ASSERT_TRUE(s.WaitFor(kPasswordPrompt)) << s.Output();
  // Marks where the prompt ends, so the echo check below sees only what appeared after it.
  size_t after_prompt = s.Output().size();
  s.Send(" correct-horse-battery\n");
  EXPECT_EQ(s.Finish(), 0) << s.Output();
  std::string rest = s.Output().substr(after_prompt);
  EXPECT_EQ(rest.find("correct-horse"), std::string::npos) << "password echoed: " << rest;
  // Enter is not echoed either while echo is off, so the leading line break has to come from the
  // program.
  EXPECT_TRUE(std::regex_search(
      rest, std::regex("\r\nNew user account created\r\nalice-admin \\([0-9a-f-]{36}\\)\r\n")))
      << rest;

  auto row = Sql("SELECT username, password FROM users");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0].as<std::string>(), "alice-admin");
  // The password was sent with a leading blank; the hash matches the trimmed text.
  EXPECT_TRUE(utils::CheckPasswordHash("correct-horse-battery", row[0][1].as<std::string>()));

  PtySession again({"adduser", "--config-file", config}, {});
  ASSERT_TRUE(again.WaitFor(kUserPrompt));
  EXPECT_NE(again.Output().find("existing users: 1\r\n"), std::string::npos);
  again.Send("alice-admin\n");
  // A taken name is refused only after the password has been entered, so this prompt still
  // appears.
  ASSERT_TRUE(again.WaitFor(kPasswordPrompt));
  again.Send("another-one\n");
  EXPECT_EQ(again.Finish(), 1);
  EXPECT_NE(again.Output().find("\r\nUsername already exists\r\n"), std::string::npos)
      << again.Output();
}

TEST_F(AddUser, RefusesShortNamesAndBadPasswordLengths) {
  if (!quelta::testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
  std::string config = ConfigForDatabase();

  PtySession name({"adduser"}, {{"QUELTA_CONFIG_FILE", config}});
  ASSERT_TRUE(name.WaitFor(kUserPrompt));
  name.Send(" abcd \n");  // four characters once trimmed
  EXPECT_EQ(name.Finish(), 1);
  EXPECT_NE(name.Output().find("Error: username should be at least 5 characters\r\n"),
            std::string::npos)
      << name.Output();

  // Four characters, eight that trim to four, and one more than the limit of 255. Each needs a new
  // session because the program ends at the first refusal.
  for (const std::string& password : {std::string("1234"), std::string("  1234  "),
                                      std::string(256, 'p')}) {
    PtySession s({"adduser", "--config-file", config}, {});
    ASSERT_TRUE(s.WaitFor(kUserPrompt));
    s.Send("bob-the-user\n");
    ASSERT_TRUE(s.WaitFor(kPasswordPrompt));
    s.Send(password + "\n");
    EXPECT_EQ(s.Finish(), 1) << password.size();
    EXPECT_NE(s.Output().find("Error: password should be 5-255 characters\r\n"), std::string::npos)
        << s.Output();
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM users")[0][0].as<int>(), 0);
}

// A dotfile named ".env" is a dotenv configuration for both commands.
TEST_F(AddUser, ServerAndAddUserReadADotEnvFile) {
  if (!quelta::testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
  // The standard library sees no extension in ".env", as the leading dot belongs to the stem, so
  // this name needs a test of its own.
  std::string config = ConfigForDatabase(".env");  // the server migrated the database through it
  Outcome r = RunQuelta({"adduser", "--config-file", config});
  // The exit status is not checked: without a terminal the run cannot get past the prompts, and
  // only the output before them matters.
  EXPECT_NE(r.out.find("database connected: "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("existing users: 0\n"), std::string::npos) << r.out;
}

TEST_F(AddUser, PasswordNeedsATerminal) {
  if (!quelta::testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
  std::string config = ConfigForDatabase();
  // Standard input is /dev/null here: the user name read meets the end of input.
  Outcome r = RunQuelta({"adduser", "--config-file", config});
  EXPECT_EQ(r.status, 1);
  // ReadLine reports "EOF" when the input ends before a line end, and AskCredentials passes that
  // on unchanged.
  EXPECT_NE(r.out.find("Error: EOF\n"), std::string::npos) << r.out;
  // Piped input gives the user name, but the password is never read from a pipe.
  Outcome piped = RunQuelta({"adduser", "--config-file", config}, {}, "piped-user\nsecret-pass\n");
  EXPECT_EQ(piped.status, 1);
  // On a pipe tcgetattr fails with ENOTTY, so ReadPassword gives up before reading the second
  // line.
  EXPECT_NE(piped.out.find("Error: the password must be typed at a terminal (standard input is not one)\n"),
            std::string::npos)
      << piped.out;
  EXPECT_EQ(Sql("SELECT count(*) FROM users")[0][0].as<int>(), 0);
}

}  // namespace
}  // namespace quelta::cmd
