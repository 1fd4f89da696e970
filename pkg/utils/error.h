#pragma once
// The error value every fallible function returns, and the result type around it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quelta {

// An error as the system reports it: the text is shown to users and logged as is.
struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Builds the failed form of any Result: `return Fail("flow is nil");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Puts the caller's context before the inner error, separated by ": ".
inline std::unexpected<Error> Fail(std::string_view context, const Error& inner) {
  return Fail(std::string(context) + ": " + inner.message);
}

}  // namespace quelta
