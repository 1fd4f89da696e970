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

// The arguments for the parser, reversed as it takes them. The parser reads "--name=" as
// "--name" without a value and takes the next argument as its value; here "--name=" of an
// option that takes a value gives it the empty value, as in the ExecStart lines of service
// units ("--db-host= --db-name=x" sets an empty host and the name x).
std::vector<std::string> ParserArguments(int argc, char** argv, const CLI::App& root) {
  auto takes_value = [&root](const std::string& flag) {
    std::vector<const CLI::App*> apps = {&root};
    for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) apps.push_back(sub);
    for (const CLI::App* app : apps) {
      const CLI::Option* option = app->get_option_no_throw(flag);
      if (option != nullptr && option->get_items_expected_max() > 0) return true;
    }
    return false;
  };
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string arg = argv[i];
    if (arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1 &&
        takes_value(arg.substr(0, arg.size() - 1))) {
      args.emplace_back();
      arg.pop_back();
    }
    args.push_back(std::move(arg));
  }
  return args;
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
    root.parse(ParserArguments(argc, argv, root));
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
