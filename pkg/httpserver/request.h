#pragma once
// What a handler sees of an HTTP request, and the helpers that read its parts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelta::httpserver {

// Request methods as a bit set, so that a route can accept several (GET also
// answers HEAD). Methods the router does not know are `Other`.
enum class Method : uint16_t {
  Get = 1 << 0,
  Head = 1 << 1,
  Post = 1 << 2,
  Put = 1 << 3,
  Patch = 1 << 4,
  Delete = 1 << 5,
  Options = 1 << 6,
  Other = 1 << 7,
};
inline constexpr uint16_t kAnyMethod = 0xff;

// Gives the method of a request line text ("GET" -> Method::Get); unknown texts give Other.
Method MethodFromName(std::string_view name);

// One request header as sent: name and value.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// An HTTP request as the connection received it. Not shared between threads:
// it belongs to the one handler chain that answers it. The string views point
// into the connection's receive storage and stay valid until the answer has
// been written; copy what must outlive the handler.
struct Request {
  std::string_view method;  // as sent, "GET"
  Method verb = Method::Other;
  std::string_view target;  // path and query as sent
  std::string_view path;    // the target before "?", not decoded
  std::string_view query;   // the raw text after "?", empty when none
  std::vector<HeaderField> headers;  // in arrival order
  std::string body;
  std::string peer_ip;    // the connection's remote address
  std::string client_ip;  // the proxy header's address when configured and valid, else peer_ip

  // Gives the value of the first header with this name (case ignored); none when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  // Gives the decoded value of the first query parameter with this name; none when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The headers by canonical name ("x-real-ip" -> "X-Real-Ip"), each with its values in arrival order.
  std::map<std::string, std::vector<std::string>> HeaderMap() const;
  // The decoded query parameters by name; when a name repeats, the last value.
  std::map<std::string, std::string> QueryMap() const;
};

// Gives a header name in canonical form: the first letter and every letter
// after "-" upper case, the others lower case ("content-type" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);

// Splits a raw query ("a=1&b=x%20y") into decoded name/value pairs in order,
// "+" read as a blank. Pairs without "=" get an empty value; empty items are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Decodes %XX escapes (and "+" as a blank when plus_is_space); none when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Gives the text without surrounding blanks and tabs.
std::string_view TrimBlanks(std::string_view text);

// Compares two ASCII texts ignoring case (header names, media types).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace quelta::httpserver
