#pragma once
// The configuration a node reads, with typed getters that never fail.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/json.h"

namespace quelta::nodespec {

// A node's configuration: a JSON object of settings (or null for none). After
// JSON decoding numbers are doubles; integers appear only in configurations
// built in code. Each getter returns the default when the key is missing, holds
// null or holds a value of another kind. A plain value; copies share the
// configuration, which never changes once made.
class TNodeConfig {
 public:
  TNodeConfig() = default;
  explicit TNodeConfig(Json values) : values_(std::make_shared<const Json>(std::move(values))) {}
  // A configuration read from `values` without copying it (never null): the
  // engine lends each execution the definition's own, which its owner keeps
  // unchanged.
  static TNodeConfig Sharing(std::shared_ptr<const Json> values);

  // The settings; null for none.
  const Json& Values() const;

  // A text value (the empty text included).
  std::string GetStringField(std::string_view key, std::string fallback) const;
  // A boolean value.
  bool GetBoolField(std::string_view key, bool fallback) const;
  // A double truncated toward zero, or an integer unchanged. A NaN, an
  // infinity or a double outside the 64-bit range gives the default.
  int64_t GetIntField(std::string_view key, int64_t fallback) const;
  // The numbers of a list (doubles truncated as above, other items skipped);
  // the default when none was taken.
  std::vector<int64_t> GetIntArrayField(std::string_view key, std::vector<int64_t> fallback) const;
  // The texts of a list (other items skipped); the default when none was taken.
  std::vector<std::string> GetStringArrayField(std::string_view key, std::vector<std::string> fallback) const;
  // The text-valued entries of an object (other entries dropped); the default
  // when none was taken.
  std::map<std::string, std::string> GetMapField(std::string_view key,
                                                 std::map<std::string, std::string> fallback) const;

  // The stored value, or null when the key is missing or the configuration is
  // not an object.
  const Json* Find(std::string_view key) const;

 private:
  std::shared_ptr<const Json> values_;  // null for none
};

}  // namespace quelta::nodespec
