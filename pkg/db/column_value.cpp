/*
 * Converts column text to typed values and back where that takes more than a line. Each Read here
 * first sets its target to the zero value and then accepts SQL null, so a null column reads as
 * zero, while text that does not parse to its end is an error. Times pass through FormatColumnTime
 * and ParseColumnTime, which handle fixed-width digit groups. No state is kept between calls.
 */
#include "pkg/db/column_value.h"

#include <charconv>
#include <chrono>

namespace quelta::db {
namespace {

using namespace std::chrono;

// The number must fill the whole text: "12x", empty text and a value out of range for Int all
// fail. After "12x" `v` already holds 12, so it means nothing once an error is returned.
template <class Int>
Result<void> ReadInt(const Param& p, Int& v) {
  v = 0;
  if (!p) return {};
  const char* end = p->data() + p->size();
  auto [ptr, ec] = std::from_chars(p->data(), end, v);
  if (ec != std::errc() || ptr != end) return Fail("cannot read integer column value \"" + *p + "\"");
  return {};
}

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  // The length is checked before any character is read, and `pos` moves only on success.
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// Writes `value` (not negative) as exactly `width` digits at `at`.
void PutDigits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

}  // namespace

// The digits are written in place: the run history writes a time per recorded
// run, and formatting it with snprintf cost ten times as much. A nanosecond time
// point lies between the years 1677 and 2262, so the year has four digits.
std::string FormatColumnTime(utils::TimePoint t) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970, as PutDigits
  // needs: -1 ns becomes 1969-12-31 23:59:59.999999.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{us - day};
  std::string out = "0000-00-00 00:00:00.000000+00";
  PutDigits(&out[0], static_cast<int>(ymd.year()), 4);
  PutDigits(&out[5], static_cast<unsigned>(ymd.month()), 2);
  PutDigits(&out[8], static_cast<unsigned>(ymd.day()), 2);
  PutDigits(&out[11], tod.hours().count(), 2);
  PutDigits(&out[14], tod.minutes().count(), 2);
  PutDigits(&out[17], tod.seconds().count(), 2);
  PutDigits(&out[20], tod.subseconds().count(), 6);
  return out;
}

Result<utils::TimePoint> ParseColumnTime(std::string_view s) {
  auto bad = [&] { return Fail("cannot read time column value \"" + std::string(s) + "\""); };
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  // Each bounds check must stand before the character it guards; `++pos` steps over the space or
  // "T" before the hour.
  if (!Digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, d) || pos >= s.size() ||
      (s[pos] != ' ' && s[pos] != 'T') || !Digits(s, ++pos, 2, h) || pos >= s.size() || s[pos++] != ':' ||
      !Digits(s, pos, 2, mi) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, sec))
    return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is accepted and rolls into the next minute in the sum below; a day such as February
  // 30 fails ok().
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long long scale = 100000000, value = 0;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100,000,000 ns, so ".25" gives 250,000,000. After nine digits
      // `scale` is 0 and further digits are skipped, not rounded.
      if (scale > 0) value += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
    fraction = nanoseconds{value};
  }
  seconds offset{0};
  if (pos < s.size()) {
    const char sign = s[pos++];
    if (sign == 'Z' && pos == s.size()) {
    } else if (sign == '+' || sign == '-') {
      int oh = 0, om = 0, os = 0;
      if (!Digits(s, pos, 2, oh)) return bad();
      // Colons, minutes and seconds are optional, so "+05", "+0530" and "+05:30" all read.
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !Digits(s, pos, 2, om)) return bad();
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !Digits(s, pos, 2, os)) return bad();
      if (pos != s.size()) return bad();
      offset = hours{oh} + minutes{om} + seconds{os};
      if (sign == '-') offset = -offset;
    } else {
      return bad();
    }
  }
  // The offset is subtracted to reach UTC: 12:00 at +02 is 10:00.
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + fraction;
  return utils::TimePoint{local - offset};
}

Result<void> ColumnCodec<bool>::Read(const Param& p, bool& v) {
  v = false;
  if (!p) return {};
  if (*p == "t" || *p == "true") v = true;
  else if (*p != "f" && *p != "false") return Fail("cannot read boolean column value \"" + *p + "\"");
  return {};
}

Result<void> ColumnCodec<std::int64_t>::Read(const Param& p, std::int64_t& v) { return ReadInt(p, v); }
Result<void> ColumnCodec<int>::Read(const Param& p, int& v) { return ReadInt(p, v); }

// to_chars gives the shortest text that reads back as the same double, which fits in 32 bytes.
Param ColumnCodec<double>::Write(double v) {
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ptr);
}

Result<void> ColumnCodec<double>::Read(const Param& p, double& v) {
  v = 0;
  if (!p) return {};
  const char* end = p->data() + p->size();
  auto [ptr, ec] = std::from_chars(p->data(), end, v);
  if (ec != std::errc() || ptr != end) return Fail("cannot read number column value \"" + *p + "\"");
  return {};
}

Result<void> ColumnCodec<utils::TimePoint>::Read(const Param& p, utils::TimePoint& v) {
  v = utils::TimePoint{};
  if (!p) return {};
  auto t = ParseColumnTime(*p);
  if (!t) return std::unexpected(t.error());
  v = *t;
  return {};
}

Result<void> ColumnCodec<Uuid>::Read(const Param& p, Uuid& v) {
  v = Uuid{};
  if (!p) return {};
  auto id = Uuid::Parse(*p);
  if (!id) return std::unexpected(id.error());
  v = *id;
  return {};
}

}  // namespace quelta::db
