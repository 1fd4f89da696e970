// `version`: the build facts and the target database revision.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cmd/commands.h"
#include "pkg/core/build_info.h"
#include "pkg/db/migrate.h"

namespace quelta::cmd {
namespace {

std::string OrUnknown(const std::string& fact) { return fact.empty() ? "unknown" : fact; }

}  // namespace

std::string VersionText() {
  return "version: " + OrUnknown(core::BuildVersion()) + "\n" +
         "commit: " + OrUnknown(core::BuildCommit()) + "\n" +
         "build time: " + OrUnknown(core::BuildTime()) + "\n" +
         "database revision: " + std::to_string(db::kTargetRevision) + "\n";
}

Command AddVersionCommand(CLI::App& root) {
  CLI::App* app = root.add_subcommand("version", "Print the version number");
  // --db is kept for scripts written for it: the revision is always printed.
  auto db = std::make_shared<bool>(false);
  app->add_flag("--db", *db, "print the target database revision");
  // The command keeps the flag's storage alive for the parser.
  return {app, [db] {
            std::cout << VersionText();
            return 0;
          }};
}

}  // namespace quelta::cmd
