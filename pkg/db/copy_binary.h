#pragma once
// COPY's binary form of table rows, for Session::CopyBinary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/db/column_value.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// The rows of one COPY ... FROM STDIN WITH (FORMAT binary), built field by field:
// the header, then per row its field count and each field as a 32-bit length
// (-1 for SQL null) and the bytes of its column type's binary form, then the
// trailer. Integers are big-endian. The database checks every field against its
// column's type, so a field of the wrong type refuses the COPY instead of storing
// a wrong value. A plain value; not thread-safe.
//
//   BinaryRows rows;
//   rows.StartRow(2);
//   rows.Add(id);            // uuid
//   rows.Add(std::string("webhook"));  // text
//   session.CopyBinary("t", {"id", "source"}, std::move(rows).Finish());
class BinaryRows {
 public:
  BinaryRows();

  // Starts a row; `fields` fields follow, one Add or AddNull each, in column order.
  void StartRow(std::int16_t fields);
  void AddNull();
  // text, varchar and json columns (the binary form of json is its text). A text
  // is cut at a NUL byte, as a bound parameter is: the database stores none. Bytes
  // that are no UTF-8 become U+FFFD.
  void Add(std::string_view text);
  void Add(const std::string& text) { Add(std::string_view(text)); }
  void Add(bool value);                // boolean
  void Add(std::int32_t value);        // integer
  void Add(std::int64_t value);        // bigint
  void Add(double value);              // double precision
  void Add(const Uuid& value);         // uuid; the zero UUID as sixteen zero bytes
  void Add(utils::TimePoint value);    // timestamp with time zone, to the microsecond below
  void Add(const RawJson& value);      // text or json; empty text is SQL null
  template <class T>
  void Add(const std::optional<T>& value) {
    if (value) Add(*value);
    else AddNull();
  }
  // Any other type has no column form here: a compile error, not a conversion.
  template <class T>
  void Add(const T&) = delete;

  // The bytes of every row with the trailer; the rows are spent.
  std::string Finish() &&;

 private:
  void putBigEndian(std::uint64_t value, int bytes);
  std::string bytes_;
};

}  // namespace quelta::db
