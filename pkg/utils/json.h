#pragma once
// The system's JSON text: the writer and the reader of untyped values.
//
// The writer produces the one JSON form the system shows everywhere (stored
// definitions, envelopes, API answers): compact; object members in ascending
// byte order of their keys; "<", ">" and "&" written as \u003c, \u003e and
// \u0026; invalid UTF-8 replaced by U+FFFD; numbers as the shortest text that
// reads back to the same double, in exponent form only below 1e-6 or from 1e21
// ("1e-7", "1e+21"), whole doubles without ".0"; byte lists (binary values) as
// base64 text. NaN and infinities have no JSON form: writing them is an error.
//
// The reader turns every number into a double (code that wants integers
// accepts doubles) and refuses nesting deeper than kMaxJsonDepth.
//
//   Json v = Json::object({{"a", 1}});
//   std::string text = WriteJson(v).value();      // {"a":1}
//   Result<Json> back = ReadJson(text);           // back->at("a").is_number_float()
//   std::string out; if (auto ok = AppendJson(out, v); !ok) return Fail("encode", ok.error());

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta {

// The in-memory value of untyped JSON data (configuration maps, envelope data,
// store values). Like every value type, one instance may be read from many
// threads but not changed while others read it.
using Json = nlohmann::json;

namespace utils {

// Deepest nesting of arrays and objects that the reader accepts and the writer
// writes; deeper input is refused with an error instead of exhausting the stack.
inline constexpr int kMaxJsonDepth = 10000;

// Appends the JSON text of `value` to `out`. Fails, naming the fault, for a
// non-finite number or nesting deeper than kMaxJsonDepth; `out` may then hold a
// partial text, so callers discard it.
Result<void> AppendJson(std::string& out, const Json& value);

// Returns the JSON text of `value`, or the error of AppendJson.
Result<std::string> WriteJson(const Json& value);

// The length of the text WriteJson gives for `value`, without writing it.
// `depth` is the number of arrays and objects around `value` when it is
// measured as a part of a larger value, which the nesting bound counts in.
// Clears `plain` (and leaves it alone otherwise) for what reading the text back
// changes besides integers becoming doubles: invalid UTF-8 (replaced), a byte
// list, -0. Fails as AppendJson does.
Result<int64_t> MeasureJson(const Json& value, bool& plain, int depth = 0);

// MeasureJson of a value the caller gives up, which it also turns in place into
// what reading its text back gives (integers become doubles) when that is all
// reading back would change: `plain` then says true. It says false for a value
// holding invalid UTF-8, a byte list, -0 or an integer beyond 2^53, whose
// read-back differs otherwise; the caller then reads the text back, which the
// value still writes as before (only integers that keep their digits changed).
Result<int64_t> MeasureJsonNormalizing(Json& value, bool& plain);

// Takes `value` apart, leaving null: every array and object is emptied after
// the ones inside it, so each is freed with nothing left to move. Never throws. nlohmann's
// own destructor moves the members of every array and object onto a stack it
// allocates first, which for a large value (a request body of thousands of
// small objects) costs about as much again as freeing it.
void ReleaseJson(Json& value) noexcept;

// Appends `text` as a quoted JSON string with the system's escapes. Never fails:
// invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a number in the system's number form. Fails for NaN and infinities
// ("json: unsupported value: NaN" / "+Inf" / "-Inf"), appending nothing.
Result<void> AppendJsonNumber(std::string& out, double number);

// Reads one JSON value from `text` (surrounding white space allowed, nothing
// else after the value). Every number becomes a double; a duplicated key keeps
// its last value; invalid UTF-8 reads as U+FFFD. Fails with a text naming the
// position for malformed input or nesting deeper than kMaxJsonDepth.
Result<Json> ReadJson(std::string_view text);

// Reads the first JSON value of `text` as ReadJson does and ignores whatever
// follows it (an HTTP body that carries more than one value).
Result<Json> ReadFirstJson(std::string_view text);

}  // namespace utils
}  // namespace quelta
