// `adduser`: creates one user account interactively, with the database settings of a
// configuration file.
#include <CLI/CLI.hpp>

#include <climits>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/credentials.h"
#include "cmd/plain_log.h"
#include "pkg/config/settings.h"
#include "pkg/config/sources.h"
#include "pkg/core/build_info.h"
#include "pkg/db/pool.h"
#include "pkg/db/record.h"
#include "pkg/db/schema_user.h"

namespace quelta::cmd {
namespace {

constexpr char kAddUserHelp[] =
    "Creates a user account in the database. Requires a configuration file to connect to the "
    "database.\n";

// The database settings, from the file, the environment or the default, checked in order.
db::ConnectParams DatabaseSettings(const config::Sources& sources) {
  db::ConnectParams p;
  p.host = sources.GetString("db_host");
  auto port = sources.GetInt("db_port");
  // This function relies on PlainFatal not returning: the port is dereferenced further down
  // without another check.
  if (!port) PlainFatal(port.error().message);
  p.dbname = sources.GetString("db_name");
  p.user = sources.GetString("db_user");
  p.password = sources.GetString("db_password");
  p.sslmode = sources.GetString("db_sslmode");
  if (p.host.empty()) PlainFatal("db_host is required");
  // A port of 0 is treated as not set.
  if (*port == 0) PlainFatal("db_port is required");
  // The setting is read as a wider integer and must be checked before the cast; 4294972728, for
  // instance, could otherwise narrow to 5432.
  if (*port < INT_MIN || *port > INT_MAX) {
    PlainFatal("invalid value for db_port: " + std::to_string(*port) + " (out of range)");
  }
  p.port = static_cast<int>(*port);
  if (p.dbname.empty()) PlainFatal("db_name is required");
  if (p.user.empty()) PlainFatal("db_user is required");
  if (p.password.empty()) PlainFatal("db_password is required");
  if (auto ok = config::CheckSslMode(p.sslmode); !ok) PlainFatal(ok.error().message);
  return p;
}

int RunAddUser(config::Sources& sources, const std::string& flag_path) {
  // The command-line flag wins; the config_file setting is used only when the flag is empty.
  std::string path = flag_path.empty() ? sources.GetString("config_file") : flag_path;
  if (path.empty()) {
    std::cout << "Error: config file path required.\n";
    return 1;
  }
  // The file has to be loaded into the sources before DatabaseSettings reads them, or its values
  // would be missed.
  if (auto loaded = config::LoadConfigFile(sources, path); !loaded) {
    PlainFatal(loaded.error().message);
  }
  db::ConnectParams params = DatabaseSettings(sources);

  db::PoolOptions options;
  options.build_version = core::BuildVersion();
  options.log_notices = false;
  auto pool = db::Pool::Open(params, options);
  if (!pool) {
    std::cout << "database connection error: " << pool.error().message << "\n";
    return 1;
  }
  std::cout << "database connected: " << params.host << ":" << params.port << "\n";
  // The count is only shown, and no number of users stops the command; a failed query ends it
  // before anything is asked.
  auto count = db::CountUsers(**pool);
  if (!count) {
    std::cout << "Error: " << count.error().message << "\n";
    return 1;
  }
  std::cout << "existing users: " << *count << "\n";

  auto credentials = AskCredentials();
  if (!credentials) {
    std::cout << "Error: " << credentials.error().message << "\n";
    return 1;
  }
  std::cout << "\n";

  auto existing = db::FindUserByUsername(**pool, credentials->username);
  if (existing) {
    std::cout << "Username already exists\n";
    return 1;
  }
  // Only a not-found error means the name is free. Any other error stops here, so that a failed
  // lookup is not mistaken for an unused name.
  if (!db::IsNotFound(existing.error())) {
    std::cout << "Error: " << existing.error().message << "\n";
    return 1;
  }

  db::SchemaUser user;
  user.Username = credentials->username;
  user.Password = credentials->password;
  // The same object is passed in and read afterwards, as the new account's id is expected in it.
  if (auto created = db::Create(**pool, user); !created) {
    std::cout << "Error: " << created.error().message << "\n";
    return 1;
  }
  // A zero id counts as a failure even though Create reported no error, so success is printed only
  // with a real id.
  if (user.Id.IsZero()) {
    std::cout << "Something went wrong!\n";
    return 1;
  }
  std::cout << "New user account created\n" << user.Username << " (" << user.Id.ToString() << ")\n";
  return 0;
}

}  // namespace

Command AddAddUserCommand(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand("adduser", "Creates a user account");
  app->footer(kAddUserHelp);
  // The option is bound to this string and the callback reads it after parsing, when this function
  // has already returned; shared ownership by the callback keeps it alive.
  auto path = std::make_shared<std::string>();
  app->add_option("--config-file", *path,
                  "path to configuration file (See command default-config). Env: "
                  "QUELTA_CONFIG_FILE");
  // The context is captured by reference, so it must outlive the returned command; its sources are
  // dereferenced only when the command runs.
  return {app, [&ctx, path] { return RunAddUser(*ctx.sources, *path); }};
}

}  // namespace quelta::cmd
