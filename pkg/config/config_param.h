#pragma once
// The settings table: one row per setting with its key, flag, environment variable, type,
// help text and default, and the operations that bind a row to its sources.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "pkg/config/server_opts.h"
#include "pkg/config/sources.h"

namespace CLI {
class App;
}

namespace quelta::config {

enum class ValueType { String, Bool, Int };

// The text of a value type: "string", "bool" or "int".
const char* ValueTypeName(ValueType type);

// The storage of the `server` command's setting flags, filled by the command-line parser.
// Owned by the command tree for the life of the process; main thread only.
struct CommandFlags {
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
  std::map<std::string, std::int64_t> ints;
};

// One row of the settings table. A plain value; the table itself is immutable.
struct ConfigParam {
  std::string Key;       // snake case, also the configuration-file key: "db_host"
  std::string FlagName;  // the key with "-" for "_": "db-host"
  std::string EnvVar;    // "QUELTA_" and the upper-cased key: "QUELTA_DB_HOST"
  ValueType Type = ValueType::String;
  std::string Description;
  std::string DefaultString;
  bool DefaultBool = false;
  std::int64_t DefaultInt = 0;
  // The field of ServerOpts the setting fills (and takes its default from).
  std::variant<std::string ServerOpts::*, bool ServerOpts::*, int ServerOpts::*> Field;

  // The default as text, the form every source holds.
  std::string DefaultText() const;
  // The flag help text: "<description>\n ENV: <var>\n" (" ENV: <var>\n" without description).
  std::string GetDesc() const;
  // Gives the setting its default in `sources` and binds its environment variable.
  void RegisterEnv(Sources& sources) const;
  // Adds the setting's flag, typed by the row's type, to `command`, storing into `flags`.
  void AddCommandFlag(CLI::App& command, CommandFlags& flags) const;
  // After parsing: when the flag was given on the command line, it becomes the setting's
  // flag value in `sources`.
  void BindCommandFlag(Sources& sources, const CLI::App& command, const CommandFlags& flags) const;
  // Sets the setting to its default above every other source.
  void ForceDefault(Sources& sources) const;
};

// The rows in their fixed order, defaults copied from DefaultServerOpts().
const std::vector<ConfigParam>& Params();

// Runs RegisterEnv for every row.
void RegisterAll(Sources& sources);

}  // namespace quelta::config
