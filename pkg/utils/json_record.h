#pragma once
// Typed records in the system's JSON form: one shared codec driven by a field
// list that each record declares once.
//
// Declaring a record (fields in the order they are written):
//
//   struct TConnection {
//     std::string Id;
//     std::string SourceId;
//     std::optional<std::vector<std::string>> Tags;   // absent: null, empty: []
//     utils::TimePoint CreatedAt;                      // RFC 3339 text
//     Json Config;                                     // any JSON value
//
//     static constexpr auto JsonFields() {
//       return std::tuple{
//           utils::Field("id", &TConnection::Id),
//           utils::Field("sourceId", &TConnection::SourceId, utils::kOmitEmpty),
//           utils::Field("tags", &TConnection::Tags, utils::kOmitEmpty),
//           utils::Field("createdAt", &TConnection::CreatedAt),
//           utils::Field("config", &TConnection::Config)};
//     }
//   };
//
// Using it:
//
//   Result<std::string> text = utils::EncodeRecord(conn);        // also vectors/maps of records
//   Result<TConnection> c = utils::ParseRecord<TConnection>(text);  // from JSON text
//   Result<TConnection> d = utils::DecodeRecord<TConnection>(json); // from a Json value
//
// Writing: fields in declared order (not sorted); a field marked kOmitEmpty is
// left out when empty: empty text, false, 0, an absent optional, an empty list
// or map (absent or present), a null Json. A nested record and a time are never
// left out. An absent optional (list, map, scalar or record) is written as null;
// map members in ascending byte order. Fails only for a value with no JSON form
// (a non-finite double, too deep a Json).
//
// Reading: object keys match the declared keys exactly or, failing that, in any
// ASCII letter case; unknown keys are ignored; null leaves a field as it was
// (null inside a list or map gives the element's default); a value of the wrong
// JSON kind for a field fails the whole decode with a text naming the field:
//   json: cannot decode string into "nodes[2].position.x" of type number
// Integer fields take JSON numbers that are whole and in range. Text read by
// ParseRecord goes through ReadJson, so numbers in Json fields are doubles.
//
// Supported field types: std::string, bool, integer types, double, Json,
// TimePoint, nested records, std::vector<T>, std::map<std::string, T> (also
// Json::object_t) and std::optional<T> of any of these. Other types (an enum written as text, say)
// get a specialisation of JsonCodec<T> with the members of the std::string one.

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::utils {

// Whether a field is left out of the JSON text when its value is empty.
enum FieldOption { kAlways, kOmitEmpty };

// One declared field: its JSON key, the member it maps to, its option.
template <class R, class M>
struct JsonField {
  std::string_view key;
  M R::*member;
  bool omit_empty;
};

template <class R, class M>
constexpr JsonField<R, M> Field(std::string_view key, M R::*member, FieldOption option = kAlways) {
  return JsonField<R, M>{key, member, option == kOmitEmpty};
}

// A type that declares its fields with a constexpr static JsonFields().
template <class T>
concept JsonRecord = requires { T::JsonFields(); };

// Where a decode is in the document, and the error once one occurred. Used by
// the codecs only; one context belongs to one decode call.
class JsonDecodeContext {
 public:
  void Push(std::string_view key) { path_.push_back(Segment{key, 0, false}); }
  void Push(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
  void Pop() { path_.pop_back(); }

  // Records that `got` is of the wrong JSON kind for a value of type `want`;
  // returns false so codecs can `return ctx.WrongKind(...)`.
  bool WrongKind(const Json& got, std::string_view want);
  // Records a value of the right kind that is still unusable (a bad time text).
  bool BadValue(std::string_view reason);

  const std::string& error() const { return error_; }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::string Path() const;

  std::vector<Segment> path_;
  std::string error_;
};

// The codec of one value type. Each specialisation offers:
//   static constexpr std::string_view kName;            type name for error texts
//   static Result<void> Append(std::string&, const T&);  writes the JSON text
//   static bool IsEmpty(const T&);                       for kOmitEmpty
//   static bool Decode(const Json&, T&, JsonDecodeContext&);  j is never null
// and may offer, to take over parts of a value being consumed (Json fields):
//   static bool DecodeMove(Json&&, T&, JsonDecodeContext&);
template <class T, class Enable = void>
struct JsonCodec;

template <class T>
concept JsonCodecTakes = requires(Json&& j, T& v, JsonDecodeContext& ctx) {
  JsonCodec<T>::DecodeMove(std::move(j), v, ctx);
};

// Decodes `j` into `v` with T's codec; a consumable `j` is handed over where
// the codec can take it, which saves copying large untyped values.
template <class T>
bool DecodeValue(const Json& j, T& v, JsonDecodeContext& ctx) {
  return JsonCodec<T>::Decode(j, v, ctx);
}
template <class T>
bool DecodeValue(Json&& j, T& v, JsonDecodeContext& ctx) {
  if constexpr (JsonCodecTakes<T>) {
    return JsonCodec<T>::DecodeMove(std::move(j), v, ctx);
  } else {
    return JsonCodec<T>::Decode(j, v, ctx);
  }
}

namespace record_detail {

// An element of a container read as J (const Json& or a consumable Json),
// passed on the same way.
template <class J>
decltype(auto) Pass(auto& element) {
  if constexpr (std::is_reference_v<J>) {
    return static_cast<const Json&>(element);
  } else {
    return std::move(element);
  }
}

template <class J>
using ObjectRef = std::conditional_t<std::is_reference_v<J>, const Json::object_t&, Json::object_t&>;

}  // namespace record_detail

template <>
struct JsonCodec<std::string> {
  static constexpr std::string_view kName = "string";
  static Result<void> Append(std::string& out, const std::string& v) {
    AppendJsonString(out, v);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool Decode(const Json& j, std::string& v, JsonDecodeContext& ctx) {
    if (!j.is_string()) return ctx.WrongKind(j, kName);
    v = j.get_ref<const std::string&>();
    return true;
  }
};

template <>
struct JsonCodec<bool> {
  static constexpr std::string_view kName = "bool";
  static Result<void> Append(std::string& out, bool v) {
    out += v ? "true" : "false";
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
  static bool Decode(const Json& j, bool& v, JsonDecodeContext& ctx) {
    if (!j.is_boolean()) return ctx.WrongKind(j, kName);
    v = j.get<bool>();
    return true;
  }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kName = std::is_signed_v<T> ? "integer" : "unsigned integer";
  static Result<void> Append(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
  static bool Decode(const Json& j, T& v, JsonDecodeContext& ctx) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return ctx.WrongKind(j, kName);
        v = static_cast<T>(u);
        return true;
      }
      auto s = j.get<std::int64_t>();
      if (!InRange(s)) return ctx.WrongKind(j, kName);
      v = static_cast<T>(s);
      return true;
    }
    if (!j.is_number_float()) return ctx.WrongKind(j, kName);
    double d = j.get<double>();
    // Whole numbers only, and within the type: the bounds are powers of two, so exact.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lower = std::is_signed_v<T> ? -upper : 0.0;
    if (!(d >= lower && d < upper) || std::trunc(d) != d) return ctx.WrongKind(j, kName);
    v = static_cast<T>(d);
    return true;
  }

 private:
  static bool InRange(std::int64_t s) {
    if constexpr (std::is_signed_v<T>) {
      return s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             s <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    } else {
      return s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
    }
  }
};

template <>
struct JsonCodec<double> {
  static constexpr std::string_view kName = "number";
  static Result<void> Append(std::string& out, double v) { return AppendJsonNumber(out, v); }
  static bool IsEmpty(double v) { return v == 0; }
  static bool Decode(const Json& j, double& v, JsonDecodeContext& ctx) {
    if (!j.is_number()) return ctx.WrongKind(j, kName);
    v = j.get<double>();
    return true;
  }
};

template <>
struct JsonCodec<Json> {
  static constexpr std::string_view kName = "JSON value";
  static Result<void> Append(std::string& out, const Json& v) { return AppendJson(out, v); }
  static bool IsEmpty(const Json& v) { return v.is_null(); }
  static bool Decode(const Json& j, Json& v, JsonDecodeContext&) {
    v = j;
    return true;
  }
  static bool DecodeMove(Json&& j, Json& v, JsonDecodeContext&) {
    v = std::move(j);
    return true;
  }
};

template <>
struct JsonCodec<TimePoint> {
  static constexpr std::string_view kName = "time";
  static Result<void> Append(std::string& out, TimePoint v) {
    out += '"';
    AppendTime(out, v);
    out += '"';
    return {};
  }
  static bool IsEmpty(TimePoint) { return false; }
  static bool Decode(const Json& j, TimePoint& v, JsonDecodeContext& ctx) {
    if (!j.is_string()) return ctx.WrongKind(j, kName);
    auto t = ParseTime(j.get_ref<const std::string&>());
    if (!t) return ctx.BadValue(t.error().message);
    v = *t;
    return true;
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static constexpr std::string_view kName = JsonCodec<T>::kName;
  static Result<void> Append(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "null";
      return {};
    }
    return JsonCodec<T>::Append(out, *v);
  }
  // Absent is empty; a present list or map is empty when it has no elements.
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { v->empty(); } && !std::is_same_v<T, std::string> && !std::is_same_v<T, Json>) {
      return v->empty();
    } else {
      return false;
    }
  }
  static bool Decode(const Json& j, std::optional<T>& v, JsonDecodeContext& ctx) {
    if (!v) v.emplace();
    return JsonCodec<T>::Decode(j, *v, ctx);
  }
  static bool DecodeMove(Json&& j, std::optional<T>& v, JsonDecodeContext& ctx) {
    if (!v) v.emplace();
    return DecodeValue(std::move(j), *v, ctx);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static constexpr std::string_view kName = "array";
  static Result<void> Append(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (auto ok = JsonCodec<T>::Append(out, v[i]); !ok) return ok;
    }
    out += ']';
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static bool Decode(const Json& j, std::vector<T>& v, JsonDecodeContext& ctx) { return From(j, v, ctx); }
  static bool DecodeMove(Json&& j, std::vector<T>& v, JsonDecodeContext& ctx) { return From(std::move(j), v, ctx); }

 private:
  template <class J>
  static bool From(J&& j, std::vector<T>& v, JsonDecodeContext& ctx) {
    if (!j.is_array()) return ctx.WrongKind(j, kName);
    v.clear();
    v.resize(j.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto& e = j[i];
      if (e.is_null()) continue;
      ctx.Push(i);
      if (!DecodeValue(record_detail::Pass<J>(e), v[i], ctx)) return false;
      ctx.Pop();
    }
    return true;
  }
};

template <class T, class Compare, class Alloc>
struct JsonCodec<std::map<std::string, T, Compare, Alloc>> {
  using Map = std::map<std::string, T, Compare, Alloc>;
  static constexpr std::string_view kName = "object";
  static Result<void> Append(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {  // std::map order is byte order
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      if (auto ok = JsonCodec<T>::Append(out, value); !ok) return ok;
    }
    out += '}';
    return {};
  }
  static bool IsEmpty(const Map& v) { return v.empty(); }
  static bool Decode(const Json& j, Map& v, JsonDecodeContext& ctx) { return From(j, v, ctx); }
  static bool DecodeMove(Json&& j, Map& v, JsonDecodeContext& ctx) { return From(std::move(j), v, ctx); }

 private:
  template <class J>
  static bool From(J&& j, Map& v, JsonDecodeContext& ctx) {
    if (!j.is_object()) return ctx.WrongKind(j, kName);
    v.clear();
    for (auto& [key, e] : j.template get_ref<record_detail::ObjectRef<J>>()) {
      T& slot = v[key];
      if (e.is_null()) continue;
      ctx.Push(std::string_view(key));
      if (!DecodeValue(record_detail::Pass<J>(e), slot, ctx)) return false;
      ctx.Pop();
    }
    return true;
  }
};

namespace record_detail {

// True when `a` equals `b` ignoring ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

template <class R>
constexpr auto kFields = R::JsonFields();

template <class R>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<R>)>>;

template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> KeysOf(std::index_sequence<I...>) {
  return {std::get<I>(kFields<R>).key...};
}

template <class R>
constexpr auto kKeys = KeysOf<R>(std::make_index_sequence<kFieldCount<R>>{});

// The index of the field that `key` names, or -1: an exact match wins over a
// case-insensitive one.
template <class R>
int FindField(std::string_view key) {
  const auto& keys = kKeys<R>;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (EqualFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

template <class R, std::size_t I, class J>
bool DecodeField(J&& j, R& r, JsonDecodeContext& ctx) {
  constexpr auto field = std::get<I>(kFields<R>);
  ctx.Push(field.key);
  if (!DecodeValue(std::forward<J>(j), r.*(field.member), ctx)) return false;
  ctx.Pop();
  return true;
}

template <class R, class J, std::size_t... I>
bool DecodeFieldAt(int index, J&& j, R& r, JsonDecodeContext& ctx, std::index_sequence<I...>) {
  bool ok = true;
  ((static_cast<int>(I) == index ? (ok = DecodeField<R, I>(std::forward<J>(j), r, ctx), true) : false) || ...);
  return ok;
}

template <class R, std::size_t I>
bool AppendField(std::string& out, const R& r, bool& first, Result<void>& status) {
  constexpr auto field = std::get<I>(kFields<R>);
  using M = std::remove_cvref_t<decltype(r.*(field.member))>;
  const M& value = r.*(field.member);
  if (field.omit_empty && JsonCodec<M>::IsEmpty(value)) return true;
  if (!first) out += ',';
  first = false;
  AppendJsonString(out, field.key);
  out += ':';
  status = JsonCodec<M>::Append(out, value);
  return status.has_value();
}

template <class R, std::size_t... I>
Result<void> AppendFields(std::string& out, const R& r, std::index_sequence<I...>) {
  bool first = true;
  Result<void> status;
  (AppendField<R, I>(out, r, first, status) && ...);
  return status;
}

}  // namespace record_detail

template <JsonRecord R>
struct JsonCodec<R> {
  static constexpr std::string_view kName = "object";
  static Result<void> Append(std::string& out, const R& r) {
    out += '{';
    auto ok = record_detail::AppendFields(out, r, std::make_index_sequence<record_detail::kFieldCount<R>>{});
    out += '}';
    return ok;
  }
  static bool IsEmpty(const R&) { return false; }
  static bool Decode(const Json& j, R& r, JsonDecodeContext& ctx) { return From(j, r, ctx); }
  static bool DecodeMove(Json&& j, R& r, JsonDecodeContext& ctx) { return From(std::move(j), r, ctx); }

 private:
  template <class J>
  static bool From(J&& j, R& r, JsonDecodeContext& ctx) {
    if (!j.is_object()) return ctx.WrongKind(j, kName);
    auto& object = j.template get_ref<record_detail::ObjectRef<J>>();
    for (auto& [key, value] : object) {
      if (value.is_null()) continue;
      int index = record_detail::FindField<R>(key);
      if (index < 0) continue;
      // A key that matched only by letter case yields to the exact key when the
      // object holds both.
      const std::string_view declared = record_detail::kKeys<R>[static_cast<std::size_t>(index)];
      if (declared != key && object.find(declared) != object.end()) continue;
      if (!record_detail::DecodeFieldAt(index, record_detail::Pass<J>(value), r, ctx,
                                        std::make_index_sequence<record_detail::kFieldCount<R>>{}))
        return false;
    }
    return true;
  }
};

// Appends the JSON text of `value` (a record, or a list, map or optional of
// records or scalars). Fails only for a value without JSON form.
template <class T>
Result<void> AppendRecord(std::string& out, const T& value) {
  return JsonCodec<T>::Append(out, value);
}

// Returns the JSON text of `value`, or the error of AppendRecord.
template <class T>
Result<std::string> EncodeRecord(const T& value) {
  std::string out;
  out.reserve(256);
  if (auto ok = JsonCodec<T>::Append(out, value); !ok) return std::unexpected(ok.error());
  return out;
}

// Returns `value` as an untyped Json value (through its text, so numbers are
// doubles and record fields are no longer in declared order).
template <class T>
Result<Json> RecordToJson(const T& value) {
  auto text = EncodeRecord(value);
  if (!text) return std::unexpected(text.error());
  return ReadJson(*text);
}

// Decodes `j` into `value`, keeping fields that `j` does not set. A null `j`
// changes nothing. On failure `value` may be partly changed: discard it.
// Given a Json it may consume (an rvalue), untyped parts are moved, not copied.
template <class T>
Result<void> DecodeRecordInto(const Json& j, T& value) {
  if (j.is_null()) return {};
  JsonDecodeContext ctx;
  if (!DecodeValue(j, value, ctx)) return Fail(ctx.error());
  return {};
}
template <class T>
Result<void> DecodeRecordInto(Json&& j, T& value) {
  if (j.is_null()) return {};
  JsonDecodeContext ctx;
  if (!DecodeValue(std::move(j), value, ctx)) return Fail(ctx.error());
  return {};
}

// Decodes `j` into a new value; fails as DecodeRecordInto does.
template <class T>
Result<T> DecodeRecord(const Json& j) {
  T value{};
  if (auto ok = DecodeRecordInto(j, value); !ok) return std::unexpected(ok.error());
  return value;
}
template <class T>
Result<T> DecodeRecord(Json&& j) {
  T value{};
  if (auto ok = DecodeRecordInto(std::move(j), value); !ok) return std::unexpected(ok.error());
  return value;
}

// Reads JSON text (see ReadJson) into `value`; fails for malformed text or as
// DecodeRecordInto does.
template <class T>
Result<void> ParseRecordInto(std::string_view text, T& value) {
  auto j = ReadJson(text);
  if (!j) return std::unexpected(j.error());
  return DecodeRecordInto(std::move(*j), value);
}

// Reads JSON text into a new value.
template <class T>
Result<T> ParseRecord(std::string_view text) {
  T value{};
  if (auto ok = ParseRecordInto(text, value); !ok) return std::unexpected(ok.error());
  return value;
}

}  // namespace quelta::utils
