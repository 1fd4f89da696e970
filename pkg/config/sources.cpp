/*
 * Stores each source's texts in its own map under lower-case keys and settles which one wins at
 * read time, so the sources may be filled in any order. The typed getters build on GetString and
 * Lookup, so an unknown key and an empty text look alike to them. For the environment only the
 * variable's name is stored, and its value is read afresh at each query.
 */
#include "pkg/config/sources.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace quelta::config {
namespace {

std::optional<std::string> Find(const std::map<std::string, std::string>& m,
                                const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string NormalizeKey(std::string_view key) {
  std::string out(key);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void Sources::SetDefault(std::string_view key, std::string value) {
  defaults_[NormalizeKey(key)] = std::move(value);
}

void Sources::BindEnv(std::string_view key, std::string env_var) {
  env_[NormalizeKey(key)] = std::move(env_var);
}

void Sources::SetFlag(std::string_view key, std::string value) {
  flags_[NormalizeKey(key)] = std::move(value);
}

void Sources::SetFileValues(const std::map<std::string, std::string>& values) {
  file_.clear();
  // Keys that differ only in case collapse into one entry and the last visited wins: "Port" sorts
  // before "port", so the value of "port" stays.
  for (const auto& [key, value] : values) file_[NormalizeKey(key)] = value;
}

void Sources::Force(std::string_view key, std::string value) {
  forced_[NormalizeKey(key)] = std::move(value);
}

std::optional<std::string> Sources::Lookup(std::string_view key) const {
  const std::string k = NormalizeKey(key);
  if (auto v = Find(forced_, k)) return v;
  if (auto v = Find(flags_, k)) return v;
  if (auto var = Find(env_, k)) {
    // An environment variable that exists counts, even with an empty value.
    if (const char* value = std::getenv(var->c_str())) return std::string(value);
  }
  if (auto v = Find(file_, k)) return v;
  return Find(defaults_, k);
}

bool Sources::IsSet(std::string_view key) const {
  const std::string k = NormalizeKey(key);
  if (forced_.contains(k) || flags_.contains(k) || file_.contains(k)) return true;
  auto var = Find(env_, k);
  return var && std::getenv(var->c_str()) != nullptr;
}

std::string Sources::GetString(std::string_view key) const {
  return Lookup(key).value_or("");
}

Result<bool> Sources::GetBool(std::string_view key) const {
  std::string text = GetString(key);
  std::string lower = NormalizeKey(text);
  if (lower.empty() || lower == "0" || lower == "f" || lower == "false") return false;
  if (lower == "1" || lower == "t" || lower == "true") return true;
  return Fail("invalid value for " + std::string(key) + ": " + text +
              " (expected true or false)");
}

Result<std::int64_t> Sources::GetInt(std::string_view key) const {
  std::string text = GetString(key);
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a minus sign but no plus, so one leading plus is skipped here.
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The ptr check rejects "12x", where parsing stops at the x with 12 already read; ec catches
  // texts without digits and values beyond 64 bits.
  if (ec != std::errc() || ptr != end || begin == end) {
    return Fail("invalid value for " + std::string(key) + ": " + text + " (expected an integer)");
  }
  return value;
}

}  // namespace quelta::config
