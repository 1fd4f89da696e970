#pragma once
// The JSON forms of the two column types the shared record codec does not know:
// a UUID is its 36-character text, a jsonb value is written verbatim (an empty
// one as null) and read from any JSON value.

#include <string>

#include "pkg/db/column_value.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/json_record.h"

namespace quelta::utils {

template <>
struct JsonCodec<db::Uuid> {
  static constexpr std::string_view kName = "UUID";
  static Result<void> Append(std::string& out, const db::Uuid& v) {
    AppendJsonString(out, v.ToString());
    return {};
  }
  static bool IsEmpty(const db::Uuid& v) { return v.IsZero(); }
  // The empty text reads as the zero UUID; any other text must be a UUID.
  static bool Decode(const Json& j, db::Uuid& v, JsonDecodeContext& ctx) {
    if (!j.is_string()) return ctx.WrongKind(j, kName);
    const auto& text = j.get_ref<const std::string&>();
    if (text.empty()) {
      v = db::Uuid{};
      return true;
    }
    auto id = db::Uuid::Parse(text);
    if (!id) return ctx.BadValue(id.error().message);
    v = *id;
    return true;
  }
};

template <>
struct JsonCodec<db::RawJson> {
  static constexpr std::string_view kName = "JSON value";
  static Result<void> Append(std::string& out, const db::RawJson& v) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.text);
    return {};
  }
  static bool IsEmpty(const db::RawJson& v) { return v.empty(); }
  static bool Decode(const Json& j, db::RawJson& v, JsonDecodeContext& ctx) {
    auto text = WriteJson(j);
    if (!text) return ctx.BadValue(text.error().message);
    v.text = std::move(*text);
    return true;
  }
};

}  // namespace quelta::utils
