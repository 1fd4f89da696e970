#pragma once
// The configuration sources of the settings and the rule of which one wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::config {

// Holds, per setting key, the values that each source gives, all as texts, and answers
// with the winning one: a forced value, else a flag given on the command line, else the
// bound environment variable when it exists (even empty), else the configuration file,
// else the built-in default. Keys are matched without regard to case.
// Filled once in the main thread; not for concurrent change.
class Sources {
 public:
  void SetDefault(std::string_view key, std::string value);
  // Binds the key to an environment variable, read at each lookup.
  void BindEnv(std::string_view key, std::string env_var);
  // Records a flag that was given on the command line.
  void SetFlag(std::string_view key, std::string value);
  // Replaces the configuration file's values (keys in any case).
  void SetFileValues(const std::map<std::string, std::string>& values);
  // Sets the key above every other source.
  void Force(std::string_view key, std::string value);

  // Whether a source above the built-in default gives the key (an environment variable
  // that exists counts, even empty).
  bool IsSet(std::string_view key) const;

  // The winning value, or none when no source knows the key.
  std::optional<std::string> Lookup(std::string_view key) const;

  // The winning value as text; empty when unknown.
  std::string GetString(std::string_view key) const;
  // The winning value as a bool: empty is false; 1, t, true and 0, f, false in any case.
  // Another text fails with "invalid value for <key>: <text> (expected true or false)".
  Result<bool> GetBool(std::string_view key) const;
  // The winning value as an integer: empty is 0; another text that is no decimal integer
  // fails with "invalid value for <key>: <text> (expected an integer)".
  Result<std::int64_t> GetInt(std::string_view key) const;

 private:
  std::map<std::string, std::string> defaults_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> flags_;
  std::map<std::string, std::string> file_;
  std::map<std::string, std::string> forced_;
};

// The key in lower case: how every source stores it.
std::string NormalizeKey(std::string_view key);

}  // namespace quelta::config
