// The root of the command tree and the program's way through it.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <vector>

#include "cmd/commands.h"
#include "pkg/config/config_param.h"
#include "pkg/config/sources.h"
#include "pkg/core/build_info.h"

namespace quelta::cmd {
namespace {

// Where the product documentation lives; it ships with the source tree.
constexpr char kDocumentation[] = "README.md in the Quelta source distribution";

std::string RootLongHelp() {
  return "\nQuelta v" + core::BuildVersion() + "\n\nDocumentation:\n  " + kDocumentation + "\n";
}

}  // namespace

int Execute(int argc, char** argv) {
  // Every setting gets its default and its environment variable before any command runs;
  // an environment variable that exists counts as set even when empty.
  config::Sources sources;
  config::RegisterAll(sources);
  Context ctx{&sources};

  CLI::App root(RootLongHelp(), "quelta");
  root.require_subcommand(0, 1);
  bool version = false;
  root.add_flag("--version", version, "print the version number");

  std::vector<Command> commands = {
      AddServerCommand(root, ctx),          AddAddUserCommand(root, ctx),
      AddDefaultConfigCommand(root, ctx),   AddDumpDbMigrationsCommand(root),
      AddLegalCommand(root),                AddVersionCommand(root),
  };

  // `help [command]`: the help of the root or of one command.
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  std::string help_topic;
  help->add_option("command", help_topic, "the command to explain");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e, std::cout, std::cout);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e, std::cout, std::cout);
  } catch (const CLI::ParseError& e) {
    // The parser reports on standard error; the text is repeated on standard output.
    root.exit(e);
    std::cout << e.what() << "\n";
    return 1;
  }

  for (const Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  if (help->parsed()) {
    // root.help() would show the help of the chosen subcommand, `help` itself.
    const std::string root_help = root.get_formatter()->make_help(&root, root.get_name(), CLI::AppFormatMode::Normal);
    if (help_topic.empty()) {
      std::cout << root_help;
      return 0;
    }
    for (const Command& command : commands) {
      if (command.app->get_name() == help_topic) {
        std::cout << command.app->help();
        return 0;
      }
    }
    std::cout << "Unknown help topic \"" << help_topic << "\"\n" << root_help;
    return 1;
  }
  if (version) {
    std::cout << VersionText();
    return 0;
  }
  std::cout << root.help();
  return 0;
}

}  // namespace quelta::cmd
