/*
 * Reads settings out of a shared, unchanging JSON value. The getters look a key up through Find,
 * test the kind of the value and hand back the caller's fallback when it does not fit, so a wrong
 * setting is not reported as an error. Numbers are converted by AsInt, for single values and for
 * list items alike.
 */
#include "pkg/nodespec/node_config.h"

#include <cmath>
#include <optional>

namespace quelta::nodespec {
namespace {

// A JSON number as an integer: an integer unchanged, a double truncated toward
// zero; nullopt for other values and for a NaN, an infinity or a double
// outside the 64-bit range (converting those would be undefined).
std::optional<int64_t> AsInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  // Truncation gives 2 for 2.9 and -2 for -2.9. The negated range test below also turns away a
  // NaN, because comparing with one is false.
  double d = std::trunc(v.get<double>());
  // -2^63 is exact and in range; 2^63 is the first double above the range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

TNodeConfig TNodeConfig::Sharing(std::shared_ptr<const Json> values) {
  TNodeConfig config;
  config.values_ = std::move(values);
  return config;
}

const Json& TNodeConfig::Values() const {
  // Static because a reference is returned, which must outlive the call.
  static const Json kNone;
  return values_ ? *values_ : kNone;
}

// The pointer leads into the shared value and is valid only while some configuration still holds
// that value. A key that holds null is found; the kind tests in the getters then reject it.
const Json* TNodeConfig::Find(std::string_view key) const {
  if (!values_ || !values_->is_object()) return nullptr;
  const auto& map = values_->get_ref<const Json::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string TNodeConfig::GetStringField(std::string_view key, std::string fallback) const {
  const Json* v = Find(key);
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return fallback;
}

bool TNodeConfig::GetBoolField(std::string_view key, bool fallback) const {
  const Json* v = Find(key);
  if (v && v->is_boolean()) return v->get<bool>();
  return fallback;
}

int64_t TNodeConfig::GetIntField(std::string_view key, int64_t fallback) const {
  const Json* v = Find(key);
  if (!v) return fallback;
  // AsInt tests the kind itself, so the text "5" gives the fallback and not 5.
  return AsInt(*v).value_or(fallback);
}

std::vector<int64_t> TNodeConfig::GetIntArrayField(std::string_view key, std::vector<int64_t> fallback) const {
  const Json* v = Find(key);
  if (!v || !v->is_array()) return fallback;
  std::vector<int64_t> out;
  for (const Json& item : *v) {
    if (auto n = AsInt(item)) out.push_back(*n);
  }
  // [1.9,"x",3] gives 1 and 3, while ["x"] and [] both give the fallback. An empty list therefore
  // cannot be used to ask for no numbers.
  return out.empty() ? fallback : out;
}

std::vector<std::string> TNodeConfig::GetStringArrayField(std::string_view key,
                                                          std::vector<std::string> fallback) const {
  const Json* v = Find(key);
  if (!v || !v->is_array()) return fallback;
  std::vector<std::string> out;
  for (const Json& item : *v) {
    // An empty text counts as taken, so ["",1] gives a list with one empty text.
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out.empty() ? fallback : out;
}

std::map<std::string, std::string> TNodeConfig::GetMapField(std::string_view key,
                                                             std::map<std::string, std::string> fallback) const {
  const Json* v = Find(key);
  if (!v || !v->is_object()) return fallback;
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->get_ref<const Json::object_t&>()) {
    // {"a":"x","b":2} keeps only a; an object without any text value gives the fallback.
    if (item.is_string()) out.emplace(k, item.get_ref<const std::string&>());
  }
  return out.empty() ? fallback : out;
}

}  // namespace quelta::nodespec
