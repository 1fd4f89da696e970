// Conversions between script values and host JSON values.

#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>

#include <cmath>
#include <utility>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm::internal {
namespace {

// Upper bound of values one conversion from script to host produces: objects
// shared many times over (a = {x: b, y: b}, b = {x: c, y: c}, ...) would
// otherwise expand without limit in the host copy.
constexpr std::size_t kMaxConvertValues = 4u << 20;

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool ToJsAt(JSContext* cx, const Json& value, JS::MutableHandleValue out, int depth) {
  if (depth > kMaxConvertDepth) {
    JS_ReportErrorUTF8(cx, "host value nested deeper than %d levels", kMaxConvertDepth);
    return false;
  }
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.setNull();
      return true;
    case Json::value_t::boolean:
      out.setBoolean(value.get<bool>());
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out.setNumber(value.get<double>());
      return true;
    case Json::value_t::string: {
      JSString* str = NewString(cx, value.get_ref<const std::string&>());
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      JSString* str = NewString(
          cx, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case Json::value_t::array: {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, value.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      uint32_t i = 0;
      for (const auto& element : value) {
        if (!ToJsAt(cx, element, &item, depth + 1) || !JS_SetElement(cx, arr, i++, item)) {
          return false;
        }
      }
      out.setObject(*arr);
      return true;
    }
    case Json::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue member(cx);
      JS::RootedId id(cx);
      for (const auto& [key, element] : value.items()) {
        JS::RootedString name(cx, NewString(cx, key));
        if (!name || !JS_StringToId(cx, name, &id) || !ToJsAt(cx, element, &member, depth + 1) ||
            !JS_DefinePropertyById(cx, obj, id, member, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
  }
  out.setNull();
  return true;
}

struct FromJsState {
  JS::RootedVector<JSObject*>& ancestors;
  std::string& fault;
  std::size_t values = 0;
};

bool FromJsAt(JSContext* cx, JS::HandleValue value, Json& out, FromJsState& st);

bool FromObject(JSContext* cx, JS::HandleObject obj, Json& out, FromJsState& st) {
  if (const LiveRef* ref = GetLiveRef(obj)) {
    ValueMap* map = Resolve(*ref);
    out = map ? Json(*map) : Json::object();
    return true;
  }
  if (JS::IsCallable(obj)) {
    st.fault = "a function has no JSON form";
    return false;
  }
  for (JSObject* ancestor : st.ancestors) {
    if (ancestor == obj) {
      st.fault = "a cyclic object has no JSON form";
      return false;
    }
  }
  if (st.ancestors.length() >= static_cast<std::size_t>(kMaxConvertDepth)) {
    st.fault = "value nested deeper than " + std::to_string(kMaxConvertDepth) + " levels";
    return false;
  }
  if (!st.ancestors.append(obj)) return false;

  bool isArray = false;
  if (!JS::IsArrayObject(cx, obj, &isArray)) return false;
  JS::RootedValue item(cx);
  if (isArray) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    out = Json::array();
    for (uint32_t i = 0; i < length; ++i) {
      Json element;
      if (!JS_GetElement(cx, obj, i, &item) || !FromJsAt(cx, item, element, st)) return false;
      out.push_back(std::move(element));
    }
  } else {
    // Objects with a toJSON method (dates) convert as what it returns.
    JS::RootedValue toJson(cx);
    if (!JS_GetProperty(cx, obj, "toJSON", &toJson)) return false;
    if (toJson.isObject() && JS::IsCallable(&toJson.toObject())) {
      if (!JS::Call(cx, obj, toJson, JS::HandleValueArray::empty(), &item)) return false;
      if (!FromJsAt(cx, item, out, st)) return false;
    } else {
      JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
      if (!JS_Enumerate(cx, obj, &ids)) return false;
      out = Json::object();
      JS::RootedId id(cx);
      for (std::size_t i = 0; i < ids.length(); ++i) {
        id = ids[i];
        if (!JS_GetPropertyById(cx, obj, id, &item)) return false;
        if (item.isUndefined()) continue;
        std::string key;
        if (id.isInt()) {
          key = std::to_string(id.toInt());
        } else if (id.isString()) {
          JS::RootedString str(cx, id.toString());
          if (!StringToUtf8(cx, str, key)) return false;
        } else {
          continue;
        }
        Json member;
        if (!FromJsAt(cx, item, member, st)) return false;
        out[key] = std::move(member);
      }
    }
  }
  st.ancestors.popBack();
  return true;
}

bool FromJsAt(JSContext* cx, JS::HandleValue value, Json& out, FromJsState& st) {
  if (++st.values > kMaxConvertValues) {
    st.fault = "value holds more than " + std::to_string(kMaxConvertValues) + " members";
    return false;
  }
  if (value.isUndefined() || value.isNull()) {
    out = nullptr;
  } else if (value.isBoolean()) {
    out = value.toBoolean();
  } else if (value.isInt32()) {
    out = static_cast<double>(value.toInt32());
  } else if (value.isDouble()) {
    double d = value.toDouble();
    if (!std::isfinite(d)) {
      st.fault = std::isnan(d) ? "NaN has no JSON form" : "Infinity has no JSON form";
      return false;
    }
    out = d == 0 ? 0.0 : d;  // -0 is written as 0
  } else if (value.isString()) {
    JS::RootedString str(cx, value.toString());
    std::string text;
    if (!StringToUtf8(cx, str, text)) return false;
    out = std::move(text);
  } else if (value.isObject()) {
    JS::RootedObject obj(cx, &value.toObject());
    return FromObject(cx, obj, out, st);
  } else if (value.isSymbol()) {
    st.fault = "a symbol has no JSON form";
    return false;
  } else {
    st.fault = "a BigInt has no JSON form";
    return false;
  }
  return true;
}

}  // namespace

bool ToJs(JSContext* cx, const Json& value, JS::MutableHandleValue out) {
  return ToJsAt(cx, value, out, 0);
}

bool FromJs(JSContext* cx, JS::HandleValue value, Json& out, std::string& fault) {
  fault.clear();
  JS::RootedVector<JSObject*> ancestors(cx);
  FromJsState st{ancestors, fault};
  return FromJsAt(cx, value, out, st);
}

JSString* NewString(JSContext* cx, std::string_view utf8) {
  if (IsAscii(utf8)) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  size_t length = 0;
  JS::TwoByteCharsZ chars = JS::LossyUTF8CharsToNewTwoByteCharsZ(
      cx, JS::UTF8Chars(utf8.data(), utf8.size()), &length, js::MallocArena);
  if (!chars) return nullptr;
  return JS_NewUCString(cx, JS::UniqueTwoByteChars(chars.get()), length);
}

bool StringToUtf8(JSContext* cx, JS::HandleString str, std::string& out) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  out.resize(JS::GetDeflatedUTF8StringLength(linear));
  JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  return true;
}

}  // namespace quelta::jsvm::internal
