#pragma once
// The error value every fallible function returns, and the result type around it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quelta {

// The class of a failure, for callers that answer differently by class (a missing
// row, an unreachable database) without reading the text.
enum class ErrorCode : std::uint8_t {
  kUnknown,      // not classified
  kInvalid,      // the input is malformed or breaks a rule
  kNotFound,     // what was asked for does not exist
  kConflict,     // clashes with what exists (a unique key already taken)
  kRefused,      // a rule of the store forbids it (a row still referenced, a check)
  kUnavailable,  // a service cannot be reached: no database connection, a broken one, a full pool
  kInternal,     // a fault of the system itself (a statement it built wrongly, an unreadable value)
};

// An error as the system reports it: the text is shown to users and logged as is;
// the code classifies it.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;
  // Facts behind the failure, where the code that made it knows them, so that a
  // caller acts on them without reading the text (empty otherwise):
  std::string constraint;  // the database constraint that refused a write ("fk_link_flow_id")
  std::string step;        // the words of the step that failed, with which `message` begins

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Builds the failed form of any Result: `return Fail("flow is nil");`.
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

// Puts the caller's context before the inner error, separated by ": "; the inner
// error's code and constraint stay.
inline std::unexpected<Error> Fail(std::string_view context, const Error& inner) {
  return std::unexpected<Error>(Error{std::string(context) + ": " + inner.message, inner.code, inner.constraint});
}

}  // namespace quelta
