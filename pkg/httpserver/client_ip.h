#pragma once
// The client address of a request: from a proxy header when configured, else the peer.

#include <optional>
#include <string>
#include <string_view>

namespace quelta::httpserver {

// Gives the client address. When `header_value` is present (the configured
// proxy header was sent), its comma-separated items, stripped of surrounding
// blanks, are tried in order and the first valid IPv4 or IPv6 address is
// used; otherwise, or when none is valid, the peer address.
std::string ClientIp(std::optional<std::string_view> header_value, std::string_view peer_ip);

// True when the text is an IPv4 or IPv6 address.
bool IsIpAddress(std::string_view text);

}  // namespace quelta::httpserver
