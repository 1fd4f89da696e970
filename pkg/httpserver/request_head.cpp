/*
 * Checks parts of a request head character by character, without changing or copying them.
 * IsValidHost picks one of two paths by the first character: a bracketed literal goes to the
 * address checks, anything else to the registered name check. Both paths leave the port text to
 * one shared digit test at the end.
 */
#include "pkg/httpserver/request_head.h"

#include <algorithm>

#include "pkg/httpserver/client_ip.h"

namespace quelta::httpserver {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// An empty name passes, which is what lets IsValidHost accept an empty value.
bool IsRegisteredName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size()) return false;
      if (!IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ): an address form not yet defined.
bool IsFutureAddress(std::string_view literal) {
  if (literal.size() < 4 || (literal[0] != 'v' && literal[0] != 'V')) return false;
  size_t dot = literal.find('.');
  // The dot must be at index 2 or later, so at least one version digit stands after the "v":
  // "v1.a" passes this test, "v.ab" does not.
  if (dot == std::string_view::npos || dot < 2) return false;
  std::string_view version = literal.substr(1, dot - 1), address = literal.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), IsHexDigit) && !address.empty() &&
         std::all_of(address.begin(), address.end(), [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
}

}  // namespace

bool HasFoldedLine(std::string_view head) {
  // Searching for the line feed alone covers lines ended by CR LF as well as by a bare LF.
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  }
  return false;
}

bool IsValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = value.substr(1, close - 1);
    bool ipv6 = literal.find(':') != std::string_view::npos && IsIpAddress(literal);
    if (!ipv6 && !IsFutureAddress(literal)) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    // For "[::1]:80" the bracket closes at index 4, rest is ":80" and port becomes "80".
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Cuts at the first colon, so an IPv6 address without brackets fails: "::1" leaves ":1" as the
    // port.
    size_t colon = value.find(':');
    if (!IsRegisteredName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  // True for an empty port, so both "host" and "host:" are valid.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsAscii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // below 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace quelta::httpserver
