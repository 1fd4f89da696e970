#pragma once
// Checks of a request head that the HTTP parser leaves to us: the ones a server
// must refuse with 400 because a proxy or log in front could read such a head
// differently from us.

#include <string_view>

namespace quelta::httpserver {

// True when the bytes of a request head hold a folded header line: a line end
// followed by a blank or tab, which continues the field before it. Parsers that
// join folds and ones that do not see different values (and framing) in it.
bool HasFoldedLine(std::string_view head);

// True when a Host value is the host part of a URI with an optional port: a
// registered name or IPv4 address (letters, digits, "-._~", "!$&'()*+,;=" and
// %XX escapes), or an IPv6 or future address literal in brackets, then
// optionally ":" and digits. An empty value is valid: it is what a client sends
// for a target without a host.
bool IsValidHost(std::string_view value);

// True when every byte of the text is below 0x80.
bool IsAscii(std::string_view text);

}  // namespace quelta::httpserver
