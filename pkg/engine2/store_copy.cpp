// A structural copy of store values that equals the copy through JSON text.
// Node executions copy five stores each, so the text road's encoding and
// decoding would dominate the cost of a run.

#include "pkg/engine2/store_copy.h"

#include <cmath>
#include <memory>

namespace quelta::engine2 {
namespace {

// Nesting beyond this goes the text road, which bounds depth on its own.
constexpr int kMaxStructuralDepth = 64;

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF): exactly the texts the JSON writer leaves unchanged.
bool validUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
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
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += len;
  }
  return true;
}

// Copies `v` into `out` as the text road would give it back; false when the
// text road could give something else.
bool copyValue(const Json& v, Json& out, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out = nullptr;
      return true;
    case Json::value_t::boolean:
      out = v.get<bool>();
      return true;
    case Json::value_t::number_integer:
      out = static_cast<double>(v.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out = static_cast<double>(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out = d == 0 ? 0.0 : d;  // "-0" reads back as 0
      return true;
    }
    case Json::value_t::string:
      if (!validUtf8(v.get_ref<const std::string&>())) return false;
      out = v.get_ref<const std::string&>();
      return true;
    case Json::value_t::array: {
      if (depth >= kMaxStructuralDepth) return false;
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(v.size());
      for (const auto& item : v) {
        items.emplace_back();
        if (!copyValue(item, items.back(), depth + 1)) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (depth >= kMaxStructuralDepth) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!validUtf8(key)) return false;
        if (!copyValue(item, members[key], depth + 1)) return false;
      }
      return true;
    }
    default:  // byte lists and discarded values
      return false;
  }
}

}  // namespace

store::Store CopyRunStore(const store::Store& source) {
  auto values = std::make_shared<store::ValueMap>();
  for (const auto& [key, value] : *source.GetAll()) {
    if (!validUtf8(key) || !copyValue(value, (*values)[key], 1)) return source.CopyStore();
  }
  store::Store copy;
  copy.FlowId = source.FlowId;
  copy.Name = source.Name;
  copy.CreatedAt = source.CreatedAt;
  copy.SetAll(std::move(values));
  copy.UpdatedAt = source.UpdatedAt;
  return copy;
}

}  // namespace quelta::engine2
