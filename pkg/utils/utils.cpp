/*
 * Helpers for JSON values, headers, paths and ids. The copies go through JSON text, so the
 * writer's limits and the reader's number types shape the result, and errors from either are
 * passed on.
 */
#include "pkg/utils/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quelta::utils {

Result<Json> DeepCopy(const Json& value) {
  auto text = WriteJson(value);
  if (!text) return std::unexpected(text.error());
  return ReadJson(*text);
}

// Writes the braces, keys and commas itself, so the map need not first be copied into a Json
// value.
Result<Json::object_t> DeepCopy(const Json::object_t& values) {
  std::string text;
  text.reserve(256);
  text += '{';
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) text += ',';
    first = false;
    AppendJsonString(text, key);
    text += ':';
    if (auto ok = AppendJson(text, value); !ok) return std::unexpected(ok.error());
  }
  text += '}';
  auto copy = ReadJson(text);
  if (!copy) return std::unexpected(copy.error());
  return std::move(copy->get_ref<Json::object_t&>());
}

bool IsJsonSerializable(const Json& value) {
  std::string scratch;
  return AppendJson(scratch, value).has_value();
}

bool IsObjectData(const Json& value) { return value.is_object(); }

std::map<std::string, std::string> FlattenRequestHeaders(const std::map<std::string, std::vector<std::string>>& headers) {
  std::map<std::string, std::string> flat;
  for (const auto& [name, values] : headers) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Tests the index, not whether the joined text is empty, so empty values keep their
      // separators: "1", "", "3" gives "1; ; 3".
      if (i) joined += "; ";
      joined += values[i];
    }
    flat.emplace(name, std::move(joined));
  }
  return flat;
}

Result<bool> PathExists(const std::string& path) {
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail("stat " + path + ": " + std::error_code(errno, std::generic_category()).message());
}

std::string ShortId(const std::string& id) { return id.substr(0, 8); }

}  // namespace quelta::utils
