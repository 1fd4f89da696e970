#pragma once
// UTF-8 shared by the JSON and XML readers and writers and the database's rows:
// encoding single code points, checking well-formed text and mending the rest (no overlong forms, no surrogate halves,
// nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelta::utils {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; callers check
// that it is no surrogate).
void AppendUtf8(std::string& out, uint32_t cp);

// Length of the valid multi-byte sequence at s[i] (2 to 4), or 0 when the bytes
// there are not one (an ASCII byte included).
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(b(1)) || !cont(b(2))) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(b(1)) || !cont(b(2)) || !cont(b(3))) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether all of `text` is well-formed UTF-8: the texts the JSON writer leaves as
// they are.
bool IsValidUtf8(std::string_view text);

// `text` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD,
// or nullopt when the text is valid UTF-8 already (the common case).
std::optional<std::string> ReplaceInvalidUtf8(std::string_view text);

}  // namespace quelta::utils
