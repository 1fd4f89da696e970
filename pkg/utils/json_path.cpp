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

namespace {

// Where a set changes `root`: `node` is the deepest part of the path that
// exists, `depth` the index of the first key it does not resolve (or of the
// last key). The change then replaces or adds the member keys[depth] of `node`,
// or, when `node` is no array or object (a scalar root or a scalar in the way),
// replaces `node` itself by an object.
struct SetPoint {
  Json* node;
  size_t depth;
};

// Checks the whole walk before anything changes, so that a refusal leaves
// `root` as it was: the first segment that reaches a missing or scalar node
// ends the part of the path that exists.
Result<SetPoint> FindSetPoint(Json& root, const std::vector<std::string>& keys) {
  Json* node = &root;
  size_t depth = 0;
  if (root.is_object() || root.is_array()) {
    for (; depth < keys.size(); ++depth) {
      const std::string& key = keys[depth];
      if (node->is_array()) {
        int64_t i = ArrayIndex(key);
        if (i < 0) return Fail("cannot use key \"" + key + "\" on an array");
        if (static_cast<size_t>(i) > node->size()) return Fail("array index " + key + " out of range");
      }
      if (!node->is_object() && !node->is_array()) break;
      Json* next = Child(*node, key);
      if (!next || depth + 1 == keys.size()) break;
      node = next;
    }
  }
  return SetPoint{node, depth};
}

// Builds what is missing from `at` on and puts `value` at the end of the path.
void SetFrom(SetPoint at, const std::vector<std::string>& keys, Json value) {
  Json* node = at.node;
  for (size_t depth = at.depth; depth < keys.size(); ++depth) {
    const std::string& key = keys[depth];
    bool last = depth + 1 == keys.size();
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
}

// The length of `key` written as a JSON string.
Result<int64_t> KeyTextSize(const std::string& key, bool& plain) { return MeasureJson(Json(key), plain); }

}  // namespace

Result<void> SetJsonPath(Json& root, std::string_view path, Json value) {
  auto keys = ParseJsonPath(path);
  if (!keys) return std::unexpected(keys.error());
  auto at = FindSetPoint(root, *keys);
  if (!at) return std::unexpected(at.error());
  SetFrom(*at, *keys, std::move(value));
  return {};
}

Result<int64_t> SetJsonPathMeasured(Json& root, std::string_view path, Json value, bool& plain) {
  auto keys = ParseJsonPath(path);
  if (!keys) return std::unexpected(keys.error());
  auto at = FindSetPoint(root, *keys);
  if (!at) return std::unexpected(at.error());
  const bool container = at->node->is_object() || at->node->is_array();
  // The value ends up inside one container per key of the path.
  auto valueSize = MeasureJson(value, plain, static_cast<int>(keys->size()));
  if (!valueSize) return std::unexpected(valueSize.error());
  // What is added: an object {"key":...} for each key below the changed member
  // (or below the replaced node), around the value.
  int64_t added = *valueSize;
  for (size_t k = container ? at->depth + 1 : at->depth; k < keys->size(); ++k) {
    auto keySize = KeyTextSize((*keys)[k], plain);
    if (!keySize) return std::unexpected(keySize.error());
    added += *keySize + 3;
  }
  // What is replaced: the member the last key names, a scalar in the way, or
  // nothing (a new member, with its key and, after others, a comma).
  const Json* replaced = container ? Child(*at->node, (*keys)[at->depth]) : at->node;
  int64_t removed = 0;
  if (replaced) {
    bool gone = true;  // what goes away does not make the result less plain
    auto oldSize = MeasureJson(*replaced, gone);
    if (!oldSize) return std::unexpected(oldSize.error());
    removed = *oldSize;
  } else {
    if (!at->node->empty()) added += 1;
    if (at->node->is_object()) {
      auto keySize = KeyTextSize((*keys)[at->depth], plain);
      if (!keySize) return std::unexpected(keySize.error());
      added += *keySize + 1;
    }
  }
  SetFrom(*at, *keys, std::move(value));
  return added - removed;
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
