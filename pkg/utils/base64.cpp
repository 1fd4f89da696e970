/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. One encoder
 * and one decoder serve both alphabets: the public functions differ only in the alphabet or
 * reverse table they pass. The reverse tables are built at compile time from the same strings the
 * encoder indexes, so the two directions cannot drift apart.
 */
#include "pkg/utils/base64.h"

#include <array>
#include <cstdint>

namespace quelta::utils {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its position in the alphabet, or -1 if it is not there. For '-' that is 62
// in the URL table and -1 in the standard one.
constexpr std::array<std::int8_t, 256> Reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  // Zero cannot mean "absent", since it is the value of 'A'.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStandardReverse = Reverse(kStandard);
constexpr auto kUrlReverse = Reverse(kUrl);

std::string Encode(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
  // bytes' bits.
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // For "Man" the 24 bits split into 19, 22, 5 and 46, giving "TWFu".
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // The missing bytes count as zero bits and '=' fills the unused places: "hi" gives "aGk=", "h"
    // gives "aA==".
    std::uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += left == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const std::array<std::int8_t, 256>& reverse) {
  const auto illegal = [](std::size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quad[4];
  int filled = 0;
  int padding = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped line breaks still advance i, so error positions refer to the raw input.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only in the last two places of a group, and nothing but more
      // padding (and line breaks) after it.
      if (filled < 2) return illegal(i);
      quad[filled++] = 0;
      ++padding;
      // Leaves i on the last '=', which is where the check of the remaining text picks up.
      if (filled == 4) break;
      continue;
    }
    // In "aG=k" this rejects the 'k', at byte 3.
    if (padding > 0) return illegal(i);
    const std::int8_t v = reverse[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    quad[filled++] = static_cast<std::uint32_t>(v);
    if (filled == 4) {
      std::uint32_t bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8 & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      filled = 0;
    }
  }
  if (padding > 0) {
    // The input ended inside a padded group, as in "aA=", so the error position is the text's
    // length.
    if (filled != 4) return illegal(text.size());
    for (++i; i < text.size(); ++i)
      if (text[i] != '\r' && text[i] != '\n') return illegal(i);
    std::uint32_t bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6;
    out += static_cast<char>(bits >> 16);
    // One '=' means the group held two bytes, two mean it held one.
    if (padding == 1) out += static_cast<char>(bits >> 8 & 0xFF);
    return out;
  }
  // Unpadded input such as "aGk" ends here with an incomplete group and fails.
  if (filled != 0) return illegal(text.size());
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStandard); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrl); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStandardReverse); }
Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlReverse); }

}  // namespace quelta::utils
