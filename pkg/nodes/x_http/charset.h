#pragma once
// Turns text bodies into UTF-8 by their declared or detected character set.

#include <string>
#include <string_view>

namespace quelta::nodes::x_http {

// The body as UTF-8. Only bodies whose Content-Type contains "html", "json" or
// "text" are converted. A charset parameter decides: one naming UTF-8, or one
// that no converter knows, leaves the bytes as they are. Without one, a UTF-16
// byte-order mark or an HTML meta declaration of a character set in the first
// 1024 bytes decides; otherwise nothing is converted. Bytes that do not belong
// to the character set become U+FFFD.
std::string ToUtf8(std::string_view contentType, std::string body);

}  // namespace quelta::nodes::x_http
