/*
 * Keeps request text from breaking the line structure of an HTTP message. Names and the method
 * must be tokens, while freer text only has to lack CR, LF and NUL. The checks share no state,
 * alter nothing and stop at the first failure.
 */
#include "pkg/nodes/x_http/request_check.h"

#include <algorithm>

namespace quelta::nodes::x_http {
namespace {

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsHttpToken(std::string_view text) {
  // all_of is true for an empty range, so empty text needs its own test.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

Result<void> CheckRequestFields(const Request& request) {
  if (!IsHttpToken(request.Method)) return Fail("request method is not an HTTP token");
  if (HasLineBreakOrNul(request.Url)) return Fail("URL contains a CR, LF or NUL byte");
  for (const auto& [name, value] : request.Headers) {
    if (!IsHttpToken(name)) return Fail("header name is not an HTTP token");
    // The name has passed the token test by now, so quoting it cannot put a line break into the
    // message.
    if (HasLineBreakOrNul(value)) return Fail("header \"" + name + "\" value contains a CR, LF or NUL byte");
  }
  // Part names go into each part's Content-Disposition line; the values are body bytes.
  for (const auto& [name, value] : request.Parts) {
    if (HasLineBreakOrNul(name)) return Fail("form data name contains a CR, LF or NUL byte");
  }
  return {};
}

Result<void> CheckBasicAuthUsername(std::string_view username) {
  if (HasLineBreakOrNul(username)) return Fail("basic auth username contains a CR, LF or NUL byte");
  if (username.find(':') != std::string_view::npos) return Fail("basic auth username contains ':'");
  return {};
}

}  // namespace quelta::nodes::x_http
