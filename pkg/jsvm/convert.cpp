// Conversions between script values and host JSON values.

#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/String.h>
#include <js/friend/StackLimits.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm::internal {
namespace {

// What a conversion from script to host charges for each value besides its
// texts: the host value, its place in a list or map, and its punctuation in
// the JSON text. Texts count twice, for the host copy and the JSON text it is
// written as; a text that is still a rope of pieces also counts its flat form,
// which the interpreter makes on the way. Objects shared many times over
// (a = {x: b, y: b}, b = {x: c, y: c}, ...) expand in the host copy, and are
// held to the limit by the same count.
constexpr std::size_t kValueBytes = 64;

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The keys of one conversion as property keys, atomized once each: the
// objects of a list usually repeat the same few keys.
class KeyIds {
 public:
  explicit KeyIds(JSContext* cx) : ids_(cx) {}

  bool Get(JSContext* cx, const std::string& key, JS::MutableHandleId id) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (*keys_[i] == key) {
        id.set(ids_[i]);
        return true;
      }
    }
    JSString* str = IsAscii(key) ? JS_AtomizeStringN(cx, key.data(), key.size()) : NewString(cx, key);
    if (!str) return false;
    JS::RootedString name(cx, str);
    if (!JS_StringToId(cx, name, id)) return false;
    if (keys_.size() < kKept) {
      if (!ids_.append(id.get())) return false;
      keys_.push_back(&key);
    }
    return true;
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::vector<const std::string*> keys_;  // point into the value being converted
  JS::RootedIdVector ids_;
};

// Builds the copy with definitions only (elements given to the new array,
// members defined on a new plain object), which run no script: no setter a
// script put on a prototype, so the host value cannot change under the
// conversion.
bool ToJsAt(JSContext* cx, const Json& value, JS::MutableHandleValue out, int depth, KeyIds& keys) {
  if (depth > kMaxConvertDepth) {
    JS_ReportErrorUTF8(cx, "host value nested deeper than %d levels", kMaxConvertDepth);
    return false;
  }
  js::AutoCheckRecursionLimit recursion(cx);
  if (!recursion.check(cx)) return false;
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
      JS::RootedValueVector elements(cx);
      if (!elements.reserve(value.size())) return false;
      JS::RootedValue item(cx);
      for (const auto& element : value) {
        if (!ToJsAt(cx, element, &item, depth + 1, keys)) return false;
        elements.infallibleAppend(item);
      }
      JSObject* arr = JS::NewArrayObject(cx, elements);
      if (!arr) return false;
      out.setObject(*arr);
      return true;
    }
    case Json::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue member(cx);
      JS::RootedId id(cx);
      for (const auto& [key, element] : value.get_ref<const ValueMap&>()) {
        if (!keys.Get(cx, key, &id) || !ToJsAt(cx, element, &member, depth + 1, keys) ||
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
  ConversionFault& fault;
  EvaluationMemory* memory;  // null outside an evaluation: nothing to charge
  std::size_t held;          // what the evaluation held before this conversion
  std::size_t used = 0;      // what this conversion took so far
};

// Charges `bytes` to the conversion; false with the fault set when the
// evaluation may not hold that much.
bool Charge(JSContext* cx, FromJsState& st, std::size_t bytes) {
  st.used += bytes;
  return !st.memory || st.memory->Admit(cx, st.held + st.used, st.fault);
}

// What a host value and its JSON text take, as a conversion counts them.
std::size_t HostBytes(const Json& value) {
  std::size_t bytes = kValueBytes;
  if (value.is_string()) {
    bytes += 2 * value.get_ref<const std::string&>().size();
  } else if (value.is_binary()) {
    bytes += 2 * value.get_binary().size();
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const ValueMap&>()) bytes += 2 * key.size() + HostBytes(member);
  } else if (value.is_array()) {
    for (const Json& element : value) bytes += HostBytes(element);
  }
  return bytes;
}

// The UTF-8 bytes of a script text, charged before they are made: a UTF-8
// text has at least one byte for each unit, so the length bounds the charge
// of a text too large without copying (or flattening) it.
bool ConvertString(JSContext* cx, JS::HandleString str, std::string& out, FromJsState& st) {
  std::size_t length = JS_GetStringLength(str);
  std::size_t flat = JS_StringIsLinear(str) ? 0 : length * (JS::StringHasLatin1Chars(str) ? 1 : 2);
  if (!Charge(cx, st, flat + 2 * length)) return false;
  if (!StringToUtf8(cx, str, out)) return false;
  return Charge(cx, st, 2 * (out.size() - length));
}

bool FromJsAt(JSContext* cx, JS::HandleValue value, Json& out, FromJsState& st);

// The parts of a conversion that recursion passes through are kept apart, so
// each level of a deep value holds only the frames of the kind it is: values
// nested as deep as kMaxConvertDepth fit in the interpreter's stack quota.
[[gnu::noinline]] bool FromArray(JSContext* cx, JS::HandleObject obj, Json& out, FromJsState& st) {
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, obj, &length)) return false;
  out = Json::array();
  JS::RootedValue item(cx);
  for (uint32_t i = 0; i < length; ++i) {
    Json element;
    if (!JS_GetElement(cx, obj, i, &item) || !FromJsAt(cx, item, element, st)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

// Objects with a toJSON method (dates) convert as what it returns. True with
// `done` false when the object has none.
[[gnu::noinline]] bool FromToJson(JSContext* cx, JS::HandleObject obj, Json& out, FromJsState& st, bool& done) {
  JS::RootedValue toJson(cx);
  if (!JS_GetProperty(cx, obj, "toJSON", &toJson)) return false;
  done = toJson.isObject() && JS::IsCallable(&toJson.toObject());
  if (!done) return true;
  JS::RootedValue value(cx);
  return JS::Call(cx, obj, toJson, JS::HandleValueArray::empty(), &value) && FromJsAt(cx, value, out, st);
}

// The key of the member `rawId` as text and its value, before the value is
// converted (so its locals stay off the recursion). True with `skip` set for a
// member that takes no part: a symbol key, an undefined value.
[[gnu::noinline]] bool ReadMember(JSContext* cx, JS::HandleObject obj, jsid rawId, std::string& key,
                                  JS::MutableHandleValue item, bool& skip, FromJsState& st) {
  JS::RootedId id(cx, rawId);
  if (!JS_GetPropertyById(cx, obj, id, item)) return false;
  skip = item.isUndefined() || !(id.isInt() || id.isString());
  if (skip) return true;
  if (id.isInt()) {
    key = std::to_string(id.toInt());
    return true;
  }
  JS::RootedString str(cx, id.toString());
  return ConvertString(cx, str, key, st);
}

[[gnu::noinline]] void AddMember(Json& out, std::string& key, Json& member) {
  out.get_ref<ValueMap&>()[std::move(key)] = std::move(member);
  key.clear();
  member = nullptr;
}

[[gnu::noinline]] bool FromMembers(JSContext* cx, JS::HandleObject obj, Json& out, FromJsState& st) {
  bool done = false;
  if (!FromToJson(cx, obj, out, st, done)) return false;
  if (done) return true;
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  out = Json::object();
  JS::RootedValue item(cx);
  std::string key;
  Json member;
  for (std::size_t i = 0; i < ids.length(); ++i) {
    bool skip = false;
    if (!ReadMember(cx, obj, ids[i], key, &item, skip, st)) return false;
    if (skip) continue;
    if (!FromJsAt(cx, item, member, st)) return false;
    AddMember(out, key, member);
  }
  return true;
}

bool FromObject(JSContext* cx, JS::HandleObject obj, Json& out, FromJsState& st) {
  if (const LiveRef* ref = GetLiveRef(obj)) {
    const ValueMap* map = Resolve(*ref);
    if (!map) {
      out = Json::object();
      return true;
    }
    std::size_t bytes = 0;
    for (const auto& [key, member] : *map) bytes += 2 * key.size() + HostBytes(member);
    if (!Charge(cx, st, bytes)) return false;
    out = Json(*map);
    return true;
  }
  if (JS::IsCallable(obj)) {
    st.fault.text = "a function has no JSON form";
    return false;
  }
  for (JSObject* ancestor : st.ancestors) {
    if (ancestor == obj) {
      st.fault.text = "a cyclic object has no JSON form";
      return false;
    }
  }
  if (st.ancestors.length() >= static_cast<std::size_t>(kMaxConvertDepth)) {
    st.fault.text = "value nested deeper than " + std::to_string(kMaxConvertDepth) + " levels";
    return false;
  }
  js::AutoCheckRecursionLimit recursion(cx);
  if (!recursion.check(cx) || !st.ancestors.append(obj)) return false;

  bool isArray = false;
  if (!JS::IsArrayObject(cx, obj, &isArray)) return false;
  if (!(isArray ? FromArray(cx, obj, out, st) : FromMembers(cx, obj, out, st))) return false;
  st.ancestors.popBack();
  return true;
}

[[gnu::noinline]] bool FromString(JSContext* cx, JS::HandleValue value, Json& out, FromJsState& st) {
  JS::RootedString str(cx, value.toString());
  std::string text;
  if (!ConvertString(cx, str, text, st)) return false;
  out = std::move(text);
  return true;
}

bool FromJsAt(JSContext* cx, JS::HandleValue value, Json& out, FromJsState& st) {
  if (!Charge(cx, st, kValueBytes)) return false;
  if (value.isUndefined() || value.isNull()) {
    out = nullptr;
  } else if (value.isBoolean()) {
    out = value.toBoolean();
  } else if (value.isInt32()) {
    out = static_cast<double>(value.toInt32());
  } else if (value.isDouble()) {
    double d = value.toDouble();
    if (!std::isfinite(d)) {
      st.fault.text = std::isnan(d) ? "NaN has no JSON form" : "Infinity has no JSON form";
      return false;
    }
    out = d == 0 ? 0.0 : d;  // -0 is written as 0
  } else if (value.isString()) {
    return FromString(cx, value, out, st);
  } else if (value.isObject()) {
    JS::RootedObject obj(cx, &value.toObject());
    return FromObject(cx, obj, out, st);
  } else if (value.isSymbol()) {
    st.fault.text = "a symbol has no JSON form";
    return false;
  } else {
    st.fault.text = "a BigInt has no JSON form";
    return false;
  }
  return true;
}

}  // namespace

bool ToJs(JSContext* cx, const Json& value, JS::MutableHandleValue out) {
  KeyIds keys(cx);
  return ToJsAt(cx, value, out, 0, keys);
}

bool FromJs(JSContext* cx, JS::HandleValue value, Json& out, ConversionFault& fault, bool result) {
  fault = {};
  JS::RootedVector<JSObject*> ancestors(cx);
  EvaluationMemory* memory = ActiveMemory(cx);
  FromJsState st{ancestors, fault, memory, memory ? memory->Held() : 0};
  if (!FromJsAt(cx, value, out, st)) return false;
  if (result && memory) memory->Keep(st.used);
  return true;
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
