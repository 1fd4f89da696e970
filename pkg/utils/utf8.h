#pragma once
// UTF-8 encoding of single code points, shared by the JSON and XML readers.

#include <cstdint>
#include <string>

namespace quelta::utils {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; callers check
// that it is no surrogate).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace quelta::utils
