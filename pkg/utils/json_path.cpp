#include "pkg/utils/json_path.h"

#include <charconv>
#include <cstdint>

namespace quelta::utils {
namespace {

// The array index a key names, or -1 when it is not a plain decimal number.
int64_t ArrayIndex(const std::string& key) {
  if (key.empty() || key.size() > 18) return -1;
  int64_t index = -1;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
  if (ec != std::errc() || end != key.data() + key.size() || index < 0) return -1;
  return index;
}

// The child of `node` that `key` names, or nullptr.
Json* Child(Json& node, const std::string& key) {
  if (node.is_object()) {
    auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
  }
  if (node.is_array()) {
    int64_t i = ArrayIndex(key);
    if (i < 0 || static_cast<size_t>(i) >= node.size()) return nullptr;
    return &node[static_cast<size_t>(i)];
  }
  return nullptr;
}

}  // namespace

Result<std::vector<std::string>> ParseJsonPath(std::string_view path) {
  if (path.empty()) return Fail("empty path");
  std::vector<std::string> keys(1);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      keys.back() += path[++i];
    } else if (c == '.') {
      if (keys.back().empty()) return Fail("empty key in path: " + std::string(path));
      keys.emplace_back();
    } else {
      keys.back() += c;
    }
  }
  if (keys.back().empty()) return Fail("empty key in path: " + std::string(path));
  // A longer path would build values deeper than any JSON text can hold.
  if (keys.size() > static_cast<size_t>(kMaxJsonDepth)) return Fail("path has more than 10000 keys");
  return keys;
}

const Json* GetJsonPath(const Json& root, std::string_view path) {
  auto keys = ParseJsonPath(path);
  if (!keys) return nullptr;
  // Child does not change the node; the cast only shares the walk with SetJsonPath.
  Json* node = const_cast<Json*>(&root);
  for (const std::string& key : *keys) {
    node = Child(*node, key);
    if (!node) return nullptr;
  }
  return node;
}

Result<void> SetJsonPath(Json& root, std::string_view path, Json value) {
  auto keys = ParseJsonPath(path);
  if (!keys) return std::unexpected(keys.error());
  // Check the whole walk before changing anything, so a refusal leaves `root`
  // as it was: the first segment that reaches a missing or scalar node ends
  // the part of the path that exists.
  Json* node = &root;
  size_t depth = 0;
  if (root.is_object() || root.is_array()) {
    for (; depth < keys->size(); ++depth) {
      const std::string& key = (*keys)[depth];
      if (node->is_array()) {
        int64_t i = ArrayIndex(key);
        if (i < 0) return Fail("cannot use key \"" + key + "\" on an array");
        if (static_cast<size_t>(i) > node->size()) return Fail("array index " + key + " out of range");
      }
      if (!node->is_object() && !node->is_array()) break;
      Json* next = Child(*node, key);
      if (!next || depth + 1 == keys->size()) break;
      node = next;
    }
  }
  for (; depth < keys->size(); ++depth) {
    const std::string& key = (*keys)[depth];
    bool last = depth + 1 == keys->size();
    if (node->is_array()) {
      size_t i = static_cast<size_t>(ArrayIndex(key));
      if (i == node->size()) node->push_back(nullptr);
      node = &(*node)[i];
    } else {
      if (!node->is_object()) *node = Json::object();
      node = &(*node)[key];
    }
    if (last) *node = std::move(value);
  }
  return {};
}

Result<bool> DeleteJsonPath(Json& root, std::string_view path) {
  auto keys = ParseJsonPath(path);
  if (!keys) return std::unexpected(keys.error());
  Json* parent = &root;
  for (size_t i = 0; i + 1 < keys->size(); ++i) {
    parent = Child(*parent, (*keys)[i]);
    if (!parent) return false;
  }
  const std::string& key = keys->back();
  if (parent->is_object()) return parent->erase(key) > 0;
  if (parent->is_array()) {
    int64_t i = ArrayIndex(key);
    if (i < 0 || static_cast<size_t>(i) >= parent->size()) return false;
    parent->erase(static_cast<size_t>(i));
    return true;
  }
  return false;
}

}  // namespace quelta::utils
