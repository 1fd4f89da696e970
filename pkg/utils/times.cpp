/*
 * Converts between TimePoint and RFC 3339 text. Both formatters split the count of nanoseconds
 * into seconds and a non-negative rest, let the C library break the seconds into calendar fields,
 * and share AppendCivil for the digits. ParseTime goes the other way with its own calendar
 * arithmetic, so reading does not depend on the process's zone. The zero time is handled apart in
 * both directions, because its text names year 1 while its stored value is the Unix epoch.
 */
#include "pkg/utils/times.h"

#include <ctime>

namespace quelta::utils {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// 0001-01-01T00:00:00Z in seconds from the Unix epoch.
constexpr std::int64_t kZeroTimeSeconds = -62135596800;

// Fills the buffer from the right, so 7 with width 2 gives "07". Digits beyond the width are
// dropped, and the width must not exceed the buffer's 10.
void AppendDigits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, width);
}

// Appends date, time and fraction of `tm` (already in the zone to be shown).
void AppendCivil(std::string& out, const std::tm& tm, std::int64_t nanos, int max_fraction) {
  AppendDigits(out, static_cast<unsigned>(tm.tm_year + 1900), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
  out += 'T';
  AppendDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tm.tm_min), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
  if (max_fraction > 9) max_fraction = 9;
  if (max_fraction <= 0 || nanos == 0) return;
  char digits[9];
  auto n = static_cast<unsigned>(nanos);
  // All nine digits are written first, leading zeros included, so that cutting to a length keeps
  // their place value: 100000 ns becomes "000100000".
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  // Cutting comes before trimming. With a limit of 3, "000100000" is cut to "000" and trimmed to
  // nothing, so no lone '.' is written.
  int len = max_fraction;
  while (len > 0 && digits[len - 1] == '0') --len;
  if (len == 0) return;
  out += '.';
  out.append(digits, len);
}

// Splits t into whole seconds (rounded down) and the nanoseconds after them.
void Split(TimePoint t, std::time_t& seconds, std::int64_t& nanos) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 need a correction: -1 ns gives 0 and -1,
  // which become second -1 and 999999999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --s;
  }
  seconds = static_cast<std::time_t>(s);
  nanos = rest;
}

Result<TimePoint> Refuse(std::string_view text, std::string_view reason) {
  std::string message = "parsing time \"";
  message += text;
  message += "\": ";
  message += reason;
  return Fail(std::move(message));
}

// Reads exactly `width` digits at text[pos]; false when they are not all digits.
bool ReadDigits(std::string_view text, std::size_t pos, int width, int& value) {
  if (pos + width > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table directly, so callers must have checked that it is 1 to 12.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  // The days of the year before month m, counted from March: 0 for March, 306 for January. For
  // 1970-01-01 the year is 1969, era 4, yoe 369 and doe 135080, and 4 * 146097 + 135080 - 719468
  // is 0.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

void AppendTime(std::string& out, TimePoint t, int max_fraction) {
  // Must come before the split, since the stored value would otherwise print as a date in 1970.
  if (IsZeroTime(t)) {
    out += kZeroTimeText;
    return;
  }
  std::time_t seconds;
  std::int64_t nanos;
  Split(t, seconds, nanos);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  AppendCivil(out, tm, nanos, max_fraction);
  // The offset in force at this instant, in seconds east of UTC, daylight saving included; -12600
  // is written as "-03:30".
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  offset /= 60;  // whole minutes: RFC 3339 offsets have no seconds
  AppendDigits(out, static_cast<unsigned>(offset / 60), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(offset % 60), 2);
}

std::string FormatTime(TimePoint t, int max_fraction) {
  std::string out;
  out.reserve(36);
  AppendTime(out, t, max_fraction);
  return out;
}

std::string FormatTimeUtc(TimePoint t, int max_fraction) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  std::time_t seconds;
  std::int64_t nanos;
  Split(t, seconds, nanos);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::string out;
  out.reserve(32);
  AppendCivil(out, tm, nanos, max_fraction);
  out += 'Z';
  return out;
}

Result<TimePoint> ParseTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The size check stands before the first direct index, so short texts are refused without
  // reading past their end.
  if (!ReadDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !ReadDigits(text, 5, 2, month) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !ReadDigits(text, 11, 2, hour) || text[13] != ':' || !ReadDigits(text, 14, 2, minute) || text[16] != ':' ||
      !ReadDigits(text, 17, 2, second)) {
    return Refuse(text, "not an RFC 3339 time");
  }
  if (month < 1 || month > 12) return Refuse(text, "month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return Refuse(text, "day out of range");
  if (hour > 23) return Refuse(text, "hour out of range");
  if (minute > 59) return Refuse(text, "minute out of range");
  if (second > 59) return Refuse(text, "second out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but not counted, which cuts the fraction instead of
      // rounding it.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return Refuse(text, "missing fraction digits");
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om)) {
      return Refuse(text, "bad time zone offset");
    }
    if (oh > 23 || om > 59) return Refuse(text, "time zone offset out of range");
    offset_seconds = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Refuse(text, "missing time zone offset");
  }
  if (pos != text.size()) return Refuse(text, "extra text after the time");

  // Local time minus offset is UTC: 11:15:30 at +01:00 and 06:45:30 at -03:30 both give 10:15:30.
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // Year 1 lies outside the range of 64-bit nanoseconds, so this instant has to be recognised
  // before the multiplication below refuses it.
  if (seconds == kZeroTimeSeconds && nanos == 0) return kZeroTime;
  std::int64_t ns;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return Refuse(text, "time out of range");
  }
  return TimePoint(std::chrono::nanoseconds(ns));
}

}  // namespace quelta::utils
