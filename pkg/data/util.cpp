#include "pkg/data/util.h"

#include <cmath>

#include "pkg/utils/utf8.h"
#include "pkg/utils/utils.h"

namespace quelta::data {
namespace {

// Nesting deeper than this takes the text road, which bounds depth itself.
constexpr int kMaxDirectDepth = 64;


// Turns `v` in place into what the text road gives back for ordinary values:
// integers become doubles. False when `v` holds something the text road treats
// otherwise (invalid UTF-8, byte lists, -0, a non-finite number, deep nesting);
// some integers may then already be doubles, which the text road reads back
// the same way.
bool NormalizeDirect(Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      return true;
    case Json::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());  // rounds as reading the digits does
      return true;
    case Json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) && !(d == 0 && std::signbit(d));
    }
    case Json::value_t::string:
      return utils::IsValidUtf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth >= kMaxDirectDepth) return false;
      for (Json& item : v.get_ref<Json::array_t&>()) {
        if (!NormalizeDirect(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= kMaxDirectDepth) return false;
      for (auto& [key, item] : v.get_ref<Json::object_t&>()) {
        if (!utils::IsValidUtf8(key) || !NormalizeDirect(item, depth + 1)) return false;
      }
      return true;
    default:  // byte lists, discarded values
      return false;
  }
}

}  // namespace

Result<Json> CopyThroughJson(const Json& value) {
  // A plain copy (nodes cloned, no look-ups) normalized in place costs a
  // fraction of building the copy member by member.
  Json out = value;
  if (NormalizeDirect(out, 0)) return out;
  return utils::DeepCopy(value);
}

bool NormalizeThroughJson(Json& value) { return NormalizeDirect(value, 0); }

bool IsThroughJson(const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      return true;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) && !(d == 0 && std::signbit(d));
    }
    case Json::value_t::string:
      return utils::IsValidUtf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth >= kMaxDirectDepth) return false;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!IsThroughJson(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= kMaxDirectDepth) return false;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!utils::IsValidUtf8(key) || !IsThroughJson(item, depth + 1)) return false;
      }
      return true;
    default:  // integers, byte lists, discarded values
      return false;
  }
}

Result<TValueType> GetJsonType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return TValueType(kTypeNull);
    case Json::value_t::boolean:
      return TValueType(kTypeBoolean);
    case Json::value_t::number_float:
      return TValueType(kTypeNumber);
    case Json::value_t::object:
      return TValueType(kTypeObject);
    case Json::value_t::array:
      return TValueType(kTypeArray);
    case Json::value_t::string:
      return TValueType(kTypeString);
    default:  // integers, byte lists: not what JSON decoding gives
      return Fail("failed to derive JSON value type");
  }
}

}  // namespace quelta::data
