#include "pkg/data/util.h"

#include <cmath>

#include "pkg/utils/utils.h"

namespace quelta::data {
namespace {

// Nesting deeper than this takes the text road, which bounds depth itself.
constexpr int kMaxDirectDepth = 64;

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += len;
  }
  return true;
}

namespace {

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
      return IsValidUtf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth >= kMaxDirectDepth) return false;
      for (Json& item : v.get_ref<Json::array_t&>()) {
        if (!NormalizeDirect(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= kMaxDirectDepth) return false;
      for (auto& [key, item] : v.get_ref<Json::object_t&>()) {
        if (!IsValidUtf8(key) || !NormalizeDirect(item, depth + 1)) return false;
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
      return IsValidUtf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth >= kMaxDirectDepth) return false;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!IsThroughJson(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= kMaxDirectDepth) return false;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!IsValidUtf8(key) || !IsThroughJson(item, depth + 1)) return false;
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
