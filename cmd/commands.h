#pragma once
// The command tree: each command registers itself on the root and runs when chosen.

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace quelta::config {
class Sources;
}

namespace quelta::cmd {

// A registered command: its parser node and what running it does (the exit status).
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// What every command shares: the configuration sources, with every setting's default
// and environment variable registered before any command runs.
struct Context {
  config::Sources* sources = nullptr;
};

Command AddServerCommand(CLI::App& root, Context& ctx);
Command AddAddUserCommand(CLI::App& root, Context& ctx);
Command AddDefaultConfigCommand(CLI::App& root, Context& ctx);
Command AddDumpDbMigrationsCommand(CLI::App& root);
Command AddLegalCommand(CLI::App& root);
Command AddVersionCommand(CLI::App& root);

// The four lines of `version` (also `quelta --version`).
std::string VersionText();

// Runs the command tree on the process arguments; gives the process exit status.
int Execute(int argc, char** argv);

}  // namespace quelta::cmd
