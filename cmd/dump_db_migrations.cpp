// `dump-db-migrations`: the embedded migration scripts, for manual repair and downgrades.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cmd/commands.h"
#include "pkg/core/build_info.h"
#include "pkg/db/migrate.h"

namespace quelta::cmd {
namespace {

constexpr char kDumpMigrationsHelp[] =
    "Outputs DB migrations to STDOUT. This is intended to help resolve database migration "
    "issues manually.\n\n"
    "Examples:\n"
    "  quelta dump-db-migrations --up\n"
    "  quelta dump-db-migrations --up > quelta.migrations.up.sql\n\n"
    "Manual downgrades of Quelta may result in data loss, so database downgrades must be\n"
    "done explicitly. To downgrade the database for an older Quelta:\n"
    "  1. Dump the down migrations with the newer Quelta:\n"
    "       quelta dump-db-migrations --down > quelta.migrations.down.sql\n"
    "  2. Get the target database revision of the older Quelta:\n"
    "       quelta version --db\n"
    "  3. Run the down migrations of the file in reverse order, down to just above that\n"
    "     revision.\n"
    "  4. Set the revision by hand, where 11 stands for the revision of step 2:\n"
    "       update schema_migrations set version = 11, dirty = false;\n";

// With neither option there is nothing to print, so the run ends with a hint and status 1 before
// the migration files are read. Both options together print up and down scripts in the order
// MigrationFiles gives them.
int RunDumpMigrations(bool up, bool down) {
  if (!up && !down) {
    std::cout << "Error: at least --up or --down options are required\n";
    return 1;
  }
  // Written as an SQL comment, like the file headings below, so the redirected output can still be
  // run as SQL.
  std::cout << "/* Quelta " << core::BuildVersion()
            << ". Target database revision: " << db::kTargetRevision << " */\n";
  auto files = db::MigrationFiles();
  if (!files) {
    std::cout << "Error reading file: " << files.error().message << "\n";
    return 0;
  }
  for (const db::MigrationFile& file : *files) {
    // Each test drops a file whose direction was not asked for. With --up alone, a name containing
    // .down passes this line and is skipped by the next; a name with neither marker is printed
    // whichever option is given.
    if (file.name.find(".up") != std::string::npos && !up) continue;
    if (file.name.find(".down") != std::string::npos && !down) continue;
    std::cout << "\n/* ********** " << file.name << " */\n\n" << file.content << "\n\n";
  }
  return 0;
}

}  // namespace

Command AddDumpDbMigrationsCommand(CLI::App& root) {
  CLI::App* app = root.add_subcommand("dump-db-migrations", "Outputs DB migrations to STDOUT");
  app->footer(kDumpMigrationsHelp);
  // Both flags live on the heap, shared with the closure: the parser fills them in later, when
  // this function's locals are gone.
  auto up = std::make_shared<bool>(false);
  auto down = std::make_shared<bool>(false);
  app->add_flag("--up", *up, "dump up migrations");
  app->add_flag("--down", *down, "dump down migrations");
  return {app, [up, down] { return RunDumpMigrations(*up, *down); }};
}

}  // namespace quelta::cmd
