#include "pkg/config/config_file.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "pkg/config/sources.h"
#include "pkg/utils/json.h"

namespace quelta::config {
namespace {

using Values = std::map<std::string, std::string>;

Result<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Fail("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": cannot read file");
  return text.str();
}

std::string NotAValue(const std::string& key) {
  return "key " + key + ": expected a single value, not a list or mapping";
}

Result<Values> ParseYaml(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  Values out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) return Fail("yaml: the top level is not a mapping");
  for (const auto& item : root) {
    std::string key = item.first.as<std::string>("");
    const YAML::Node& value = item.second;
    if (value.IsNull()) {
      out[NormalizeKey(key)] = "";
    } else if (value.IsScalar()) {
      out[NormalizeKey(key)] = value.Scalar();
    } else {
      return Fail(NotAValue(key));
    }
  }
  return out;
}

// Writes a JSON or TOML number as plain text: whole numbers without a fraction, so that
// 5432 reads back as an integer setting.
std::string NumberText(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
    return std::to_string(static_cast<long long>(d));
  }
  std::string out;
  (void)utils::AppendJsonNumber(out, d);
  return out;
}

Result<Values> ParseJson(const std::string& text) {
  auto root = utils::ReadJson(text);
  if (!root) return Fail("json", root.error());
  if (!root->is_object()) return Fail("json: the top level is not an object");
  Values out;
  for (const auto& [key, value] : root->items()) {
    std::string& slot = out[NormalizeKey(key)];
    if (value.is_string()) {
      slot = value.get<std::string>();
    } else if (value.is_boolean()) {
      slot = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      slot = NumberText(value.get<double>());
    } else if (value.is_null()) {
      slot = "";
    } else {
      return Fail(NotAValue(key));
    }
  }
  return out;
}

Result<Values> ParseToml(const std::string& text, const std::string& path) {
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail(std::string("toml: ") + std::string(e.description()));
  }
  Values out;
  for (const auto& [key, node] : root) {
    std::string name(key.str());
    std::string& slot = out[NormalizeKey(name)];
    if (auto s = node.value_exact<std::string>()) {
      slot = *s;
    } else if (auto b = node.value_exact<bool>()) {
      slot = *b ? "true" : "false";
    } else if (auto i = node.value_exact<int64_t>()) {
      slot = std::to_string(*i);
    } else if (auto f = node.value_exact<double>()) {
      slot = NumberText(*f);
    } else if (node.is_date() || node.is_time() || node.is_date_time()) {
      std::ostringstream s;
      node.visit([&s](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>) {
          s << v;
        }
      });
      slot = s.str();
    } else {
      return Fail(NotAValue(name));
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The dotenv form: one KEY=value per line; blank lines and lines starting with "#" are
// skipped; an "export " prefix is allowed; a value may be quoted with ' (taken as is) or
// " (with \n, \t, \" and \\ escapes); an unquoted value ends at " #".
Result<Values> ParseDotenv(const std::string& text) {
  Values out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed.rfind("export ", 0) == 0) trimmed = Trim(trimmed.substr(7));
    size_t eq = trimmed.find('=');
    std::string key = eq == std::string::npos ? "" : Trim(trimmed.substr(0, eq));
    if (key.empty()) return Fail("dotenv: line " + std::to_string(number) + ": expected KEY=value");
    std::string raw = Trim(trimmed.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char quote = raw[0];
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == quote) {
          closed = true;
          break;
        }
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
          char n = raw[++i];
          value += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
          value += c;
        }
      }
      std::string rest = closed ? Trim(raw.substr(i + 1)) : "";
      if (!closed || (!rest.empty() && rest[0] != '#')) {
        return Fail("dotenv: line " + std::to_string(number) + ": unterminated quoted value");
      }
    } else {
      size_t comment = raw.find(" #");
      value = Trim(raw.substr(0, comment));
    }
    out[NormalizeKey(key)] = value;
  }
  return out;
}

}  // namespace

Result<Values> ReadConfigFile(const std::string& path) {
  // The text after the file name's last dot: "quelta.env" and also the dotfile ".env",
  // which std::filesystem sees as a stem without extension.
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (ext != "yaml" && ext != "yml" && ext != "json" && ext != "toml" && ext != "env" &&
      ext != "dotenv") {
    return Fail("unsupported configuration file type \"" + ext + "\"");
  }
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  if (ext == "yaml" || ext == "yml") return ParseYaml(*text);
  if (ext == "json") return ParseJson(*text);
  if (ext == "toml") return ParseToml(*text, path);
  return ParseDotenv(*text);
}

}  // namespace quelta::config
