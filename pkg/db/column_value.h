#pragma once
// Column values in PostgreSQL's text form: how each field type of the table
// records is written as a bound parameter, when it counts as its zero value, and
// how a column's text (or SQL null) is read back into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/db/handle.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/error.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// The text of a jsonb column, kept as the database gives it and written into the
// record's JSON form verbatim. Empty text is the zero value (no JSON at all, SQL
// null); the text "null" is the JSON value null, which is not zero. A plain value.
struct RawJson {
  std::string text;

  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// Time columns: written as "YYYY-MM-DD HH:MM:SS.ffffff+00" (UTC, microseconds,
// the resolution of PostgreSQL); read from the ISO forms PostgreSQL writes, with
// or without an offset (a column without time zone is read as UTC).
std::string FormatColumnTime(utils::TimePoint t);
Result<utils::TimePoint> ParseColumnTime(std::string_view text);

// The codec of one field type. Write gives the parameter (nullopt: SQL null),
// IsZero whether the insert may leave the column to its default, Read takes the
// column text (nullopt for SQL null: the zero value, or an absent optional).
template <class T>
struct ColumnCodec;

template <>
struct ColumnCodec<std::string> {
  static Param Write(const std::string& v) { return v; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static Result<void> Read(const Param& p, std::string& v) {
    v = p ? *p : std::string();
    return {};
  }
};

template <>
struct ColumnCodec<bool> {
  static Param Write(bool v) { return v ? "true" : "false"; }
  static bool IsZero(bool v) { return !v; }
  static Result<void> Read(const Param& p, bool& v);
};

template <>
struct ColumnCodec<std::int64_t> {
  static Param Write(std::int64_t v) { return std::to_string(v); }
  static bool IsZero(std::int64_t v) { return v == 0; }
  static Result<void> Read(const Param& p, std::int64_t& v);
};

template <>
struct ColumnCodec<int> {
  static Param Write(int v) { return std::to_string(v); }
  static bool IsZero(int v) { return v == 0; }
  static Result<void> Read(const Param& p, int& v);
};

template <>
struct ColumnCodec<double> {
  static Param Write(double v);
  static bool IsZero(double v) { return v == 0; }
  static Result<void> Read(const Param& p, double& v);
};

template <>
struct ColumnCodec<utils::TimePoint> {
  static Param Write(utils::TimePoint v) { return FormatColumnTime(v); }
  static bool IsZero(utils::TimePoint v) { return v.time_since_epoch().count() == 0; }
  static Result<void> Read(const Param& p, utils::TimePoint& v);
};

template <>
struct ColumnCodec<Uuid> {
  static Param Write(const Uuid& v) { return v.ToString(); }
  static bool IsZero(const Uuid& v) { return v.IsZero(); }
  static Result<void> Read(const Param& p, Uuid& v);
};

template <>
struct ColumnCodec<RawJson> {
  static Param Write(const RawJson& v) { return v.empty() ? Param() : Param(v.text); }
  static bool IsZero(const RawJson& v) { return v.empty(); }
  static Result<void> Read(const Param& p, RawJson& v) {
    v.text = p ? *p : std::string();
    return {};
  }
};

// Optional fields: absent is SQL null and the zero value; present is written even
// when it holds its own zero (an empty retention text is stored as '').
template <class T>
struct ColumnCodec<std::optional<T>> {
  static Param Write(const std::optional<T>& v) { return v ? ColumnCodec<T>::Write(*v) : Param(); }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
  static Result<void> Read(const Param& p, std::optional<T>& v) {
    if (!p) {
      v.reset();
      return {};
    }
    T value{};
    auto ok = ColumnCodec<T>::Read(p, value);
    if (!ok) return ok;
    v = std::move(value);
    return {};
  }
};

}  // namespace quelta::db
