// The `server` start-up sequence against a real PostgreSQL database.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "cmd/program_test_support.h"
#include "pkg/utils/bcrypt.h"
#include "pkg/utils/uuid.h"
#include "tests/support/test_database.h"

namespace quelta::cmd {
namespace {

using testing::Outcome;
using testing::RunQuelta;

// Gives each test its own database and an admin port that is already taken, so that a run of the
// server ends by itself. Tests start the real program with RunQuelta or PtySession and then look
// at its output and at the database through Sql.
class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so db_ may stay null there.
    if (!quelta::testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
    db_ = std::make_unique<quelta::testing::TestDatabase>();
  }

  // The settings that reach the test database; the cluster trusts local connections, so
  // any password passes.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) {
    auto p = db_->params();
    std::map<std::string, std::string> env = {
        {"QUELTA_DB_HOST", p.at("host")}, {"QUELTA_DB_PORT", p.at("port")},
        {"QUELTA_DB_USER", p.at("user")}, {"QUELTA_DB_NAME", p.at("dbname")},
        {"QUELTA_DB_PASSWORD", "unused"}, {"QUELTA_DB_SSLMODE", "disable"},
        // Each run ends by itself: the admin listener cannot bind, so the server shuts down.
        {"QUELTA_LISTEN_ADDRESS_ADMIN", busy_.Address()}, {"QUELTA_LISTEN_ADDRESS_INBOUND", ""}};
    // Entries in `more` replace those above: the signal test passes its own admin address this way
    // and gets a server that stays up.
    for (auto& [k, v] : more) env[k] = v;
    return env;
  }

  pqxx::result Sql(const std::string& sql) {
    // Opens a connection per call and commits, so that the server processes started afterwards see
    // the change; the result holds its rows after the connection has closed.
    pqxx::connection c(db_->connection_string());
    pqxx::work w(c);
    pqxx::result r = w.exec(sql);
    w.commit();
    return r;
  }

  std::unique_ptr<quelta::testing::TestDatabase> db_;
  testing::OccupiedPort busy_;
};

// Looks at standard output alone, where the program's log lines are expected; standard error is
// kept apart in r.err.
bool Has(const Outcome& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// The end of every run below: the server started and shut itself down, status 1.
const char kListenerFailed[] = " ERR admin HTTP server error ";

TEST_F(ServerStart, FreshDatabaseIsMigratedGivenAnInstanceIdAndTheDefaultUser) {
  Outcome r = RunQuelta({"server"}, Env({{"QUELTA_LOG_LEVEL", "DEBUG"},
                                         {"QUELTA_CREATE_DEFAULT_USER", "true"},
                                         {"QUELTA_DEFAULT_PASSWORD", "first-secret"}}));
  // Status 1 is the expected end here, and a failed start gives it too. The check for
  // kListenerFailed below tells the two apart.
  EXPECT_EQ(r.status, 1);
  for (const char* line : {" INF db connected host=", " DBG checking database revision\n",
                           " INF database is empty, running initial migrations\n",
                           " DBG post-migration database revision: 21\n",
                           " INF database migration complete\n",
                           " INF created default system user\n"}) {
    EXPECT_TRUE(Has(r, line)) << line << "\n" << r.out;
  }
  EXPECT_TRUE(Has(r, kListenerFailed)) << r.out;
  EXPECT_FALSE(Has(r, "unused")) << "the database password must never be logged";

  auto version = Sql("SELECT version, dirty FROM schema_migrations");
  ASSERT_EQ(version.size(), 1u);
  // This 21, like the ones in the log lines, is the target revision and has to follow when a
  // migration is added.
  EXPECT_EQ(version[0][0].as<int>(), 21);
  EXPECT_FALSE(version[0][1].as<bool>());

  // The #>> '{}' operator takes the JSON value at the root as plain text, so the id comes without
  // its quotes.
  auto state = Sql("SELECT value #>> '{}' FROM server_state WHERE key = 'instance_id'");
  ASSERT_EQ(state.size(), 1u);
  std::string id = state[0][0].as<std::string>();
  EXPECT_TRUE(utils::IsUuid(id)) << id;
  EXPECT_TRUE(Has(r, " DBG instance ID: " + id + "\n")) << r.out;

  auto users = Sql("SELECT username, password FROM users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0][0].as<std::string>(), "admin");
  EXPECT_TRUE(utils::CheckPasswordHash("first-secret", users[0][1].as<std::string>()));

  // A second start finds the target revision, keeps the instance id and, with a user
  // present, creates no other.
  Outcome again = RunQuelta({"server"}, Env({{"QUELTA_LOG_LEVEL", "DEBUG"},
                                             {"QUELTA_CREATE_DEFAULT_USER", "true"},
                                             {"QUELTA_DEFAULT_USERNAME", "second-admin"},
                                             {"QUELTA_DEFAULT_PASSWORD", "second-secret"}}));
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again, " INF database is at target revision 21, no migrations required\n"))
      << again.out;
  EXPECT_FALSE(Has(again, "running initial migrations"));
  EXPECT_FALSE(Has(again, "created default system user"));
  EXPECT_TRUE(Has(again, " DBG instance ID: " + id + "\n")) << again.out;
  EXPECT_TRUE(Has(again, kListenerFailed));
  EXPECT_EQ(Sql("SELECT count(*) FROM users")[0][0].as<int>(), 1);
}

TEST_F(ServerStart, DefaultUserSettingsAreCheckedEvenWhenUsersExist) {
  ASSERT_EQ(RunQuelta({"server"}, Env({{"QUELTA_CREATE_DEFAULT_USER", "true"},
                                       {"QUELTA_DEFAULT_PASSWORD", "secret"}}))
                .status,
            1);
  ASSERT_EQ(Sql("SELECT count(*) FROM users")[0][0].as<int>(), 1);

  Outcome short_name = RunQuelta({"server"}, Env({{"QUELTA_CREATE_DEFAULT_USER", "true"},
                                                  {"QUELTA_DEFAULT_USERNAME", "four"},
                                                  {"QUELTA_DEFAULT_PASSWORD", "secret"}}));
  EXPECT_EQ(short_name.status, 1);
  EXPECT_TRUE(Has(short_name, " FTL default username contain at least 5 characters\n"))
      << short_name.out;

  // The lengths 4 and 256 lie just outside the accepted range of 5 to 255.
  for (const std::string& password : {std::string("abcd"), std::string(256, 'p')}) {
    Outcome r = RunQuelta({"server"}, Env({{"QUELTA_CREATE_DEFAULT_USER", "true"},
                                           {"QUELTA_DEFAULT_PASSWORD", password}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "error: default password must contain 5-255 characters\n")) << r.out;
    EXPECT_TRUE(Has(r, " FTL default password must contain 5-255 characters\n")) << r.out;
  }
  // Without create_default_user, the default user settings are not looked at.
  Outcome off = RunQuelta({"server"}, Env({{"QUELTA_DEFAULT_USERNAME", "four"}}));
  // The four-letter name would be fatal if it were checked; reaching the listener shows that it
  // was not.
  EXPECT_TRUE(Has(off, kListenerFailed)) << off.out;
}

// Servers started at once on one empty database: one migrates it and creates the default
// user while the others wait for the migration lock, then find both done. Several rounds,
// each on a fresh database, since a lost race shows only now and then.
TEST_F(ServerStart, ServersStartedTogetherOnAnEmptyDatabaseAllStart) {
  for (int round = 0; round < 3; ++round) {
    // Replaced before Env is called, since Env reads the address of the current database from db_.
    db_ = std::make_unique<quelta::testing::TestDatabase>();
    auto env = Env({{"QUELTA_CREATE_DEFAULT_USER", "true"}, {"QUELTA_DEFAULT_PASSWORD", "first-secret"}});
    // Sized before the threads start: each thread writes to its own element through a reference,
    // which growing the vector would invalidate.
    std::vector<Outcome> runs(4);
    std::vector<std::thread> threads;
    for (auto& run : runs) threads.emplace_back([&run, &env] { run = RunQuelta({"server"}, env); });
    for (auto& t : threads) t.join();
    for (const Outcome& r : runs) {
      // The taken port ends all four runs, so the listener error is expected from each, while a
      // fatal line would mean a start that failed earlier.
      EXPECT_FALSE(Has(r, " FTL ")) << "round " << round << "\n" << r.out;
      EXPECT_TRUE(Has(r, kListenerFailed)) << "round " << round << "\n" << r.out;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM users")[0][0].as<int>(), 1);
    EXPECT_EQ(Sql("SELECT version FROM schema_migrations")[0][0].as<int>(), 21);
  }
}

TEST_F(ServerStart, RevisionDecidesWhatHappens) {
  // Brings the database to revision 21 first, so that the updates below have a row to change.
  ASSERT_EQ(RunQuelta({"server"}, Env()).status, 1);

  // Just the recorded number goes back; the tables stay at the newer state, so the later scripts
  // run over a schema that already has their changes.
  Sql("UPDATE schema_migrations SET version = 17");
  Outcome behind = RunQuelta({"server"}, Env());
  EXPECT_TRUE(Has(behind, " INF migrating database from revision 17 -> 21\n")) << behind.out;
  EXPECT_TRUE(Has(behind, " INF database migration complete\n"));
  EXPECT_TRUE(Has(behind, kListenerFailed));

  // The run before has left revision 21, which equals the target. The fatal line shows that the
  // dirty flag is looked at before the two are compared.
  Sql("UPDATE schema_migrations SET dirty = true");
  Outcome dirty = RunQuelta({"server"}, Env());
  EXPECT_EQ(dirty.status, 1);
  EXPECT_TRUE(Has(dirty, " FTL database revision is currently at 21, but a previous migration failed, so "
                           "automatic migrations cannot continue. Please contact us for assistance.\n")) << dirty.out;
  EXPECT_FALSE(Has(dirty, kListenerFailed));

  // The flag is cleared again, or the run would stop at the dirty check and not reach the
  // comparison of 22 with 21.
  Sql("UPDATE schema_migrations SET version = 22, dirty = false");
  Outcome newer = RunQuelta({"server"}, Env());
  EXPECT_EQ(newer.status, 1);
  EXPECT_TRUE(Has(newer, " FTL database is at revision 22, which is newer than target revision 21. This "
                           "happens when downgrading the Quelta binary. Automatic database downgrades "
                           "is not currently supported, as it could result in data loss. For manual "
                           "downgrade instructions, run 'quelta dump-db-migrations --help'\n")) << newer.out;
  EXPECT_FALSE(Has(newer, kListenerFailed));
}

TEST_F(ServerStart, ListenerThatCannotBindEndsWithStatusOne) {
  Outcome r = RunQuelta({"server"}, Env());
  EXPECT_EQ(r.status, 1);
  for (const char* line : {" INF starting admin server ", kListenerFailed,
                           " INF [shutdown] initiated reason=\"admin HTTP server error\"",
                           " INF [shutdown] bye"}) {
    EXPECT_TRUE(Has(r, line)) << line << "\n" << r.out;
  }
}

TEST_F(ServerStart, SignalsShutTheServerDownWithStatusZero) {
  for (auto [sig, reason] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"},
                             std::pair{SIGHUP, "hangup"}}) {
    // Lets the system pick a port number (bind with port 0), which is then released for the
    // server.
    testing::OccupiedPort port;
    std::string address = port.Address();
    port.Release();  // free now: the server listens there
    auto env = Env({{"QUELTA_LISTEN_ADDRESS_ADMIN", address}});
    testing::PtySession s({"server"}, env);
    // Waits until the server is up, so the signal meets a running server and not the start-up
    // sequence.
    ASSERT_TRUE(s.WaitFor("ready to flow", std::chrono::seconds(60))) << s.Output();
    s.Signal(sig);
    // 0 shows that the signal was handled: a process killed by SIGTERM, signal 15, would give 128
    // + 15 = 143 from StatusOf.
    EXPECT_EQ(s.Finish(), 0) << s.Output();
    EXPECT_NE(s.Output().find(std::string(" INF [shutdown] initiated reason=") + reason),
              std::string::npos)
        << s.Output();
    EXPECT_NE(s.Output().find(" INF [shutdown] bye"), std::string::npos) << s.Output();
  }
}

TEST_F(ServerStart, UnreachableDatabaseIsFatal) {
  // The option wins over QUELTA_DB_PORT from Env, so the connection goes to port 1, where no
  // database is expected to listen.
  Outcome r = RunQuelta({"server", "--db-port", "1"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r, " FTL db connection error: ")) << r.out;
}

}  // namespace
}  // namespace quelta::cmd
