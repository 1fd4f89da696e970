#pragma once
// The value type of uuid columns, over the UUID helpers of pkg/utils: a typed
// field with a zero value (the all-zero UUID, "no id"), as the records need.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// A UUID held as its canonical 36-character lower-case text; empty is the zero
// UUID. A plain value type, safe to copy between threads.
struct Uuid {
  // A new random version-4 UUID.
  static Uuid NewV4();
  // A new time-ordered version-7 UUID for `at` (see utils::NewTimeOrderedUuid).
  static Uuid NewV7(utils::TimePoint at);
  // Reads any spelling utils::ParseUuid accepts; fails with its error.
  static Result<Uuid> Parse(std::string_view text);

  bool IsZero() const { return text_.empty(); }
  // The 36-character form; "00000000-0000-0000-0000-000000000000" for zero.
  std::string ToString() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::string text_;
};

// Whether `text` reads as a UUID.
bool IsUuid(std::string_view text);

}  // namespace quelta::db
