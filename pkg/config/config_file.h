#pragma once
// Reading a configuration file into setting values.

#include <map>
#include <string>

#include "pkg/utils/error.h"

namespace quelta::config {

// Reads the file at `path` in the form its lower-case extension names: ".yaml"/".yml"
// YAML, ".json" JSON, ".toml" TOML, ".env"/".dotenv" dotenv (KEY=value lines). Gives the
// top-level keys (lower-cased) with their values as texts: numbers and bools in their
// plain text form, null as empty text. Fails for an unreadable file, another or
// capitalised extension ("unsupported configuration file type \"ini\""), malformed
// content, a top level that is no mapping, or a value that is a list or a mapping.
Result<std::map<std::string, std::string>> ReadConfigFile(const std::string& path);

}  // namespace quelta::config
