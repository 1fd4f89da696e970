/*
 * Encodes code points as UTF-8 and scans text for malformed bytes. Both scans step over ASCII
 * themselves and leave longer sequences to Utf8SequenceLength, which returns 0 for ASCII as well
 * as for bad bytes, so the ASCII test must come first.
 */
#include "pkg/utils/utf8.h"

namespace quelta::utils {

// The lead byte's high bits tell the length, and each later byte carries six bits: U+2713 becomes
// E2 9C 93.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string fixed(text.substr(0, i));
  // Each replacement turns one byte into three, so the spare room covers eight of them before the
  // string has to grow.
  fixed.reserve(text.size() + 16);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      fixed += text[i++];
      continue;
    }
    std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a cut-off sequence E2 82 yields two replacement characters.
      ++i;
    } else {
      fixed.append(text.data() + i, n);
      i += n;
    }
  }
  return fixed;
}

}  // namespace quelta::utils
