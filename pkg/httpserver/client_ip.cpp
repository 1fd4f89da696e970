/*
 * Picks the address to report for a client by scanning a comma-separated header value from the
 * left for the first item inet_pton accepts, and falls back to the peer address. Empty or
 * unparsable items are passed over.
 */
#include "pkg/httpserver/client_ip.h"

#include <arpa/inet.h>

#include "pkg/httpserver/request.h"

namespace quelta::httpserver {

bool IsIpAddress(std::string_view text) {
  // The 45 characters let through plus the terminating zero that inet_pton needs fill the 46-byte
  // buffer exactly.
  if (text.empty() || text.size() > 45) return false;
  char buffer[46];
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  unsigned char out[16];
  return inet_pton(AF_INET, buffer, out) == 1 || inet_pton(AF_INET6, buffer, out) == 1;
}

std::string ClientIp(std::optional<std::string_view> header_value, std::string_view peer_ip) {
  if (header_value) {
    std::string_view rest = *header_value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (IsIpAddress(item)) return std::string(item);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return std::string(peer_ip);
}

}  // namespace quelta::httpserver
