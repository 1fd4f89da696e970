#pragma once
// Base64 in the standard ("+", "/") and URL-safe ("-", "_") alphabets, both
// with "=" padding.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::utils {

std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);

// Decodes padded Base64 of the function's alphabet; carriage returns and line
// feeds in the input are skipped. Fails with "illegal base64 data at input byte
// N" for a character outside the alphabet, missing or misplaced padding.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace quelta::utils
