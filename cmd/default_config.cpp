// `default-config`: every setting with its built-in default, as JSON or YAML.
#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/commands.h"
#include "cmd/plain_log.h"
#include "pkg/config/config_param.h"
#include "pkg/config/sources.h"

namespace quelta::cmd {
namespace {

constexpr char kDefaultConfigHelp[] =
    "Generate default configuration file content to STDOUT.\n\n"
    "The output is JSON, or YAML with --yml. Redirect it to a file and give that file to\n"
    "the server command with --config-file:\n\n"
    "  quelta default-config --yml > quelta.yml\n"
    "  quelta server --config-file quelta.yml\n\n"
    "Every configuration key can also be given as an environment variable: the key in\n"
    "upper case with the prefix QUELTA_, for example QUELTA_DB_HOST.\n\n"
    "The server reads configuration files by their extension: .yaml or .yml (YAML),\n"
    ".json (JSON), .toml (TOML), .env or .dotenv (KEY=value lines).\n";

// The settings as typed values, keys in alphabetical order (nlohmann objects are sorted).
Result<nlohmann::json> DefaultValues(config::Sources& sources) {
  // Starts as an object rather than null, so an empty parameter list would still print as {}.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& param : config::Params()) {
    // Must come before the read below: the root command has already registered environment
    // variables with these sources, and the output is meant to show the built-in value and not,
    // say, that of QUELTA_DB_HOST.
    param.ForceDefault(sources);
    // Reading by declared type keeps booleans and integers unquoted in the output; the first value
    // that cannot be read ends the whole listing with its error.
    switch (param.Type) {
      case config::ValueType::Bool: {
        auto value = sources.GetBool(param.Key);
        if (!value) return std::unexpected(value.error());
        out[param.Key] = *value;
        break;
      }
      case config::ValueType::Int: {
        auto value = sources.GetInt(param.Key);
        if (!value) return std::unexpected(value.error());
        out[param.Key] = *value;
        break;
      }
      case config::ValueType::String:
        out[param.Key] = sources.GetString(param.Key);
        break;
    }
  }
  return out;
}

// Expects the flat object from DefaultValues, with booleans, integers and strings as values.
// Another kind of value would reach the last branch, where get<std::string>() throws.
Result<std::string> ToYaml(const nlohmann::json& values) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [key, value] : values.items()) {
    out << YAML::Key << key << YAML::Value;
    if (value.is_boolean()) {
      out << value.get<bool>();
    } else if (value.is_number_integer()) {
      out << value.get<std::int64_t>();
    } else {
      out << value.get<std::string>();
    }
  }
  out << YAML::EndMap;
  // The emitter records a bad state instead of throwing, so one check after the last write covers
  // the whole map.
  if (!out.good()) return Fail(out.GetLastError());
  return std::string(out.c_str());
}

int RunDefaultConfig(config::Sources& sources, bool yml) {
  auto values = DefaultValues(sources);
  if (!yml) {
    if (!values) PlainFatal("unable to generate config to JSON: " + values.error().message);
    std::string text;
    try {
      // dump throws when a string is not valid UTF-8, which the catch turns into a fatal line; 4
      // is the indent width.
      text = values->dump(4);
    } catch (const nlohmann::json::exception& e) {
      PlainFatal(std::string("unable to generate config to JSON: ") + e.what());
    }
    std::cout << text;
    return 0;
  }
  if (!values) PlainFatal("unable to generate YAML config: " + values.error().message);
  auto text = ToYaml(*values);
  if (!text) PlainFatal("unable to generate YAML config: " + text.error().message);
  std::cout << "---\n" << *text << "\n";
  return 0;
}

}  // namespace

Command AddDefaultConfigCommand(CLI::App& root, Context& ctx) {
  CLI::App* app =
      root.add_subcommand("default-config", "Generate default configuration file content to STDOUT");
  app->footer(kDefaultConfigHelp);
  // Shared because parsing writes the flag after this function has returned; the closure keeps it
  // alive and reads it when the command runs.
  auto yml = std::make_shared<bool>(false);
  app->add_flag("--yml", *yml, "Print default configuration as YAML");
  return {app, [&ctx, yml] { return RunDefaultConfig(*ctx.sources, *yml); }};
}

}  // namespace quelta::cmd
