/*
 * Converts between duration texts and nanosecond counts. Parsing strips one sign, then adds up
 * number-and-unit parts in an unsigned magnitude and applies the sign at the end. Formatting goes
 * the other way, filling a buffer from its end so that the smallest unit is written first. Both
 * work on unsigned magnitudes because the most negative count has no positive counterpart in 64
 * signed bits.
 */
#include "pkg/utils/duration.h"

#include <cstdint>

namespace quelta::utils {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

std::unexpected<Error> Invalid(std::string_view text) { return Fail("time: invalid duration " + Quote(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;  // us, µs (micro sign), μs (mu)
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too.
  if (s == "0") return std::chrono::nanoseconds(0);
  // Catches both an empty text and a lone sign. Messages quote `text`, not `s`, so that the sign
  // and the parts already read still show.
  if (s.empty()) return Invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each part must open with a digit or a point, which refuses a second sign as in "--5s".
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);

    // The whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // The limit is 922337203685477580. Ten times that plus 9 still fits in 64 unsigned bits, so
      // the next step cannot wrap and the check after it sees the true value.
      if (whole > (kMaxMagnitude - 1) / 10) return Invalid(text);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(text);
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // The fraction: digits beyond what 63 bits hold are read and ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (saturated) continue;
        // Once the digits no longer fit, both `fraction` and `scale` stop growing, so their ratio
        // keeps its value while the loop still consumes the remaining digits.
        if (fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_fraction) return Invalid(text);  // "." alone

    // The unit runs to the next digit or point, so "5 s" yields the unit " s", which is then
    // reported as unknown.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + Quote(text));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t per_unit = UnitNanos(unit);
    if (per_unit == 0) return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(text));

    // Dividing the limit avoids an overflowing product: for hours, a whole part above 2562047 is
    // refused.
    if (whole > kMaxMagnitude / per_unit) return Invalid(text);
    std::uint64_t value = whole * per_unit;
    if (fraction > 0) {
      // For "1.5h", `fraction` is 5 and `scale` 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an
      // hour. The cast drops what is below one nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(per_unit) / scale));
      if (value > kMaxMagnitude) return Invalid(text);
    }
    total += value;
    if (total > kMaxMagnitude) return Invalid(text);
  }
  // The subtraction is unsigned, so a magnitude of 2^63 is allowed here and becomes the smallest
  // count.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  // Without a minus sign the largest count is one less, 2^63 - 1.
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction digits of v / 10^precision into the end of buf (before
// `w`), dropping trailing zeros and the point when nothing is left; returns
// the new write position and leaves the integer part in v.
std::size_t WriteFraction(char* buf, std::size_t w, std::uint64_t& v, int precision) {
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Zeros are skipped until the first nonzero digit from the right, then kept. With v = 1500 and
    // precision 3 this writes ".5" and leaves 1 in v.
    printed = printed || digit != 0;
    if (printed) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) buf[--w] = '.';
  return w;
}

std::size_t WriteInteger(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, which "0m" and "0s" need as a digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t count = d.count();
  // Negating after the cast to unsigned is defined for the smallest count too, where negating the
  // signed value would overflow.
  std::uint64_t u = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < 1'000'000'000) {
    // Under a second: the smallest fitting unit, with a fraction.
    if (u == 0) return "0s";
    int precision = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      precision = 3;
      // The two bytes go in reverse order because the buffer fills backwards.
      buf[--w] = '\xB5';  // "µs" in UTF-8
      buf[--w] = '\xC2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    w = WriteFraction(buf, w, u, precision);
    w = WriteInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    w = WriteFraction(buf, w, u, 9);
    // `u` now holds whole seconds. For 90 minutes it is 5400: 0 seconds, then 90 minutes give 30,
    // then 1 hour, making "1h30m0s".
    w = WriteInteger(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = WriteInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = WriteInteger(buf, w, u);
      }
    }
  }
  // The sign comes first in the text and so is written last.
  if (count < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace quelta::utils
