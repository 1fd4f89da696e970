// `server`: the start-up sequence, from the settings to a running server.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "cmd/commands.h"
#include "cmd/exit.h"
#include "cmd/server_runtime.h"
#include "pkg/config/config_param.h"
#include "pkg/config/settings.h"
#include "pkg/config/sources.h"
#include "pkg/core/build_info.h"
#include "pkg/db/migrate.h"
#include "pkg/db/pool.h"
#include "pkg/db/record.h"
#include "pkg/db/schema_server_state.h"
#include "pkg/db/schema_user.h"
#include "pkg/jsvm/jsvm.h"
#include "pkg/utils/log.h"

namespace quelta::cmd {
namespace {

// Ends the process when the pool cannot be opened, so the caller goes on with an open pool and has
// no error to handle.
std::shared_ptr<db::Pool> Connect(const config::ServerOpts& opts) {
  db::ConnectParams params;
  params.host = opts.DbHost;
  params.port = opts.DbPort;
  params.dbname = opts.DbName;
  params.user = opts.DbUser;
  params.password = opts.DbPassword;
  params.sslmode = opts.DbSslMode;
  db::PoolOptions options;
  options.build_version = core::BuildVersion();
  options.log_notices = false;  // the database layer's own logging stays silent
  auto pool = db::Pool::Open(params, options);
  if (!pool) Fatal("db connection error: " + pool.error().message);
  // Host, port and SSL mode are logged, but not the password; the start-up test checks that it
  // does not show in the output.
  log::Info("db connected",
            {{"host", opts.DbHost}, {"port", opts.DbPort}, {"sslmode", opts.DbSslMode}});
  return *pool;
}

// Serves the check before and the check after a migration, with `failure` as the prefix that tells
// them apart in the log. A dirty revision ends the process here, so callers need not look at the
// flag again.
db::MigrationVersion ReadRevision(db::Pool& pool, const std::string& failure) {
  auto version = db::MigrateGetVersion(pool);
  if (!version) Fatal(failure + version.error().message);
  if (version->dirty) Fatal(db::DirtyRevisionMessage(version->version));
  return *version;
}

// Compares the recorded revision with the target. With a target of 21, revision 21 returns at
// once, 22 is fatal, 17 is migrated up, and 0 counts as an empty database and is migrated from the
// start.
void Migrate(db::Pool& pool) {
  log::Debug("checking database revision");
  db::MigrationVersion applied = ReadRevision(pool, "unable to determine database revision: ");
  const auto target = db::kTargetRevision;
  if (applied.version == target) {
    log::Info("database is at target revision " + std::to_string(target) +
              ", no migrations required");
    return;
  }
  if (applied.version > target) Fatal(db::NewerRevisionMessage(applied.version));
  if (applied.version == 0) {
    log::Info("database is empty, running initial migrations");
  } else {
    log::Info("migrating database from revision " + std::to_string(applied.version) + " -> " +
              std::to_string(target));
  }
  if (auto up = db::MigrateUp(pool); !up) {
    Fatal("error running database migrations: " + up.error().message);
  }
  // Read again because a run that reported no error must also leave a clean revision; a dirty one
  // stops the start here.
  db::MigrationVersion now =
      ReadRevision(pool, "unable to determine post-migration database revision: ");
  log::Debug("post-migration database revision: " + std::to_string(now.version));
  log::Info("database migration complete");
}

std::string InstanceId(db::Pool& pool) {
  auto id = db::GetStateInstanceId(&pool);
  if (!id) Fatal("failed to retrieve or create instance ID: " + id.error().message);
  // An empty id without an error is fatal too, so the server is not created with a blank one.
  if (id->empty()) Fatal("failed to retrieve or create instance ID: ");
  log::Debug("instance ID: " + *id);
  return *id;
}

// Creates the default user when asked to and no user exists yet. The name and password
// are checked first, so a wrong length stops the start even when users exist.
void EnsureDefaultUser(db::Pool& pool, const config::ServerOpts& opts) {
  if (!opts.CreateDefaultUser) return;
  // size() counts bytes, so a character outside ASCII counts more than once in UTF-8: four letters
  // of two bytes each pass as 8.
  if (opts.DefaultUsername.size() < 5) Fatal("default username contain at least 5 characters");
  if (opts.DefaultPassword.size() < 5 || opts.DefaultPassword.size() > 255) {
    std::cout << "error: default password must contain 5-255 characters\n" << std::flush;
    Fatal("default password must contain 5-255 characters");
  }
  auto count = db::CountUsers(pool);
  if (!count) {
    Fatal(
        "unable to determine number of system users. This should not happen if database "
        "connectivity is healthy.",
        count.error().message);
  }
  if (*count > 0) return;
  db::SchemaUser user;
  user.Username = opts.DefaultUsername;
  // The plain password goes in here; the row ends up with a hash, which the start-up test
  // verifies.
  user.Password = opts.DefaultPassword;
  if (auto created = db::Create(pool, user); !created) {
    // A server started at the same time may have created it first: then this one carries on.
    auto now = db::CountUsers(pool);
    // If the second count fails or is still 0, no other server can explain the failure, so the
    // error from Create is reported.
    if (now && *now > 0) {
      log::Info("default system user already created by another server");
      return;
    }
    Fatal("failed to create default system user", created.error().message);
  }
  log::Info("created default system user");
}

int RunServer(config::Sources& sources, const CLI::App& app, const config::CommandFlags& flags) {
  // The interpreter must start before any other thread exists.
  jsvm::InitProcess();

  // The path comes from --config-file, or else from the config_file setting.
  std::string path = flags.strings.at("config_file");
  // Binding has to precede both the fallback on the next line and ReadServerOpts, which read the
  // settings through these sources.
  for (const auto& param : config::Params()) param.BindCommandFlag(sources, app, flags);
  if (path.empty()) path = sources.GetString("config_file");

  auto read = config::ReadServerOpts(sources, path);
  if (!read) Fatal(read.error().message);
  config::ServerOpts opts = std::move(*read);

  // The configured level is not applied yet: this line shows at every level.
  log::Info("Quelta v" + core::BuildVersion());

  // CheckServerOpts gets the logger as callbacks, so the configured level takes effect from within
  // the check. value() relies on the level being one that ParseLevel accepts.
  config::CheckLog check_log{[](const std::string& level) { log::SetLevel(log::ParseLevel(level).value()); },
                             [](const std::string& message) { log::Debug(message); }};
  if (auto ok = config::CheckServerOpts(opts, check_log); !ok) Fatal(ok.error().message);
  if (opts.SecretVariablesKeyBytes.empty())
    log::Warn("secret_variables_key is not set: the values of secret variables are stored unencrypted");

  // The order matters: the instance id and the user count are read from tables that Migrate has to
  // create on an empty database.
  std::shared_ptr<db::Pool> pool = Connect(opts);
  Migrate(*pool);
  std::string instance_id = InstanceId(*pool);
  EnsureDefaultUser(*pool, opts);

  // Asked for last, so a build without a runtime still migrates the database and creates the
  // default user before it ends with status 1.
  CreateServerFn create = ServerFactory();
  if (!create) Fatal("the server runtime is not available in this build");
  ServerRuntime server = create(pool, opts, instance_id);
  return StartAndWait(server);
}

std::string LongHelp() {
  std::string help = "Start Quelta server";
  if (!ServerFactory()) {
    help +=
        "\n\nIn this build the server runtime is not available yet: the command reads and "
        "checks the settings, connects to the database, migrates it, loads or creates the "
        "instance id and creates the default user when asked to, then ends with status 1.";
  }
  help +=
      "\n\nTelemetry (--telemetry-mode):\n"
      "  disabled  no report is sent (the default)\n"
      "  default   reports go to the endpoint built into this program, if it has one\n"
      "  custom    reports go only to --telemetry-url, every --telemetry-frequency\n"
      "  both      reports go to the built-in endpoint and to --telemetry-url";
  if (core::DefaultTelemetryUrl().empty()) help += "\n  (this build has no built-in endpoint)";
  return help + "\n";
}

}  // namespace

Command AddServerCommand(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand("server", "Start Quelta server");
  app->footer(LongHelp());
  // Shared with the closure, because parsing fills the flags in after this function returns. ctx
  // is captured by reference and app by pointer, so both have to outlive the run; in Execute they
  // do.
  auto flags = std::make_shared<config::CommandFlags>();
  for (const auto& param : config::Params()) param.AddCommandFlag(*app, *flags);
  return {app, [&ctx, app, flags] { return RunServer(*ctx.sources, *app, *flags); }};
}

}  // namespace quelta::cmd
