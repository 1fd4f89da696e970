/*
 * Turns five-field cron texts into sets of allowed values and searches forward from a moment for
 * the next minute they allow. Parsing goes from text to fields, to list items, to single values,
 * and hands the first error up as a Result; each field ends as a 64-bit mask that becomes a bitset
 * of a CronSchedule. The search runs in local time, one stretch of constant zone offset after
 * another, and converts a hit back to UTC. Texts starting with "@every " are read as durations
 * instead. The local zone, looked up on first use, is shared between calls.
 */
#include "pkg/utils/cron.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "pkg/utils/duration.h"

namespace quelta::utils {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using LocalMinute = date::local_time<minutes>;

// The order is the meaning: "mar" sits at index 2 and the month field starts at 1, so it reads as
// 3.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Sunday must come first, because MatchesDay is given date's c_encoding, which also counts from
// Sunday = 0.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// One of the five fields: its name in messages, its range and its value names.
struct Field {
  std::string_view name;
  int low;
  int high;
  const std::string_view* names = nullptr;  // names[i] stands for value low + i
  size_t name_count = 0;
};

constexpr Field kMinute{"minute", 0, 59};
constexpr Field kHour{"hour", 0, 23};
constexpr Field kDayOfMonth{"day-of-month", 1, 31};
constexpr Field kMonth{"month", 1, 12, kMonthNames.data(), kMonthNames.size()};
constexpr Field kDayOfWeek{"day-of-week", 0, 6, kWeekdayNames.data(), kWeekdayNames.size()};

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Stricter than from_chars, which accepts a leading minus and stops quietly at the first
// non-digit. The empty test is needed because all_of is true for an empty text.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string In(const Field& field) { return " in " + std::string(field.name) + " field"; }

// A single value of a field: a number within its range or one of its names.
Result<int> ParseValue(std::string_view text, const Field& field) {
  if (IsDigits(text)) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars leaves value at 0, which the minute field would accept, so ec has to
    // be checked along with the range.
    if (ec != std::errc() || value < field.low || value > field.high) {
      return Fail("value " + std::string(text) + " out of range " + std::to_string(field.low) +
                  "-" + std::to_string(field.high) + In(field));
    }
    return value;
  }
  // Fields without names have a name_count of 0 and fall straight through to the error, so "jan"
  // is refused as a minute.
  for (size_t i = 0; i < field.name_count; ++i) {
    if (EqualsIgnoringCase(text, field.names[i])) return field.low + static_cast<int>(i);
  }
  return Fail("invalid value \"" + std::string(text) + "\"" + In(field));
}

// One item of a field's list: "*", "?", a value or a range, with an optional step.
Result<void> ParseItem(std::string_view item, const Field& field, uint64_t& bits) {
  // The item is reduced to low, high and step, and its values are added to bits; what earlier
  // items of the list set stays set.
  std::string_view range = item;
  int step = 1;
  bool has_step = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    std::string_view step_text = item.substr(slash + 1);
    if (step_text.find('/') != std::string_view::npos) {
      return Fail("too many slashes in \"" + std::string(item) + "\"" + In(field));
    }
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    // The digit test catches texts that from_chars reads only in part, such as "5x". A step of 0
    // must not pass, since the loop at the end would never advance.
    if (!IsDigits(step_text) || ec != std::errc() || step < 1) {
      return Fail("invalid step \"" + std::string(step_text) + "\"" + In(field));
    }
    range = item.substr(0, slash);
    has_step = true;
  }

  int low = field.low;
  int high = field.high;
  if (range != "*" && range != "?") {
    auto dash = range.find('-');
    if (dash == std::string_view::npos) {
      auto value = ParseValue(range, field);
      if (!value) return std::unexpected(value.error());
      low = *value;
      // A lone value with a step runs to the end of the field: "5/15" as minutes gives 5, 20, 35
      // and 50, while "5" gives just 5.
      high = has_step ? field.high : *value;
    } else {
      if (range.find('-', dash + 1) != std::string_view::npos) {
        return Fail("too many hyphens in \"" + std::string(item) + "\"" + In(field));
      }
      auto first = ParseValue(range.substr(0, dash), field);
      if (!first) return std::unexpected(first.error());
      auto last = ParseValue(range.substr(dash + 1), field);
      if (!last) return std::unexpected(last.error());
      // Ranges do not wrap around: "fri-mon" is 5 to 1 and fails here.
      if (*first > *last) {
        return Fail("range \"" + std::string(range) + "\" runs backwards" + In(field));
      }
      low = *first;
      high = *last;
    }
  }
  // The counter is a long long because a step may be as large as an int holds, and adding that to
  // an int could overflow. The largest high is 59, so the shift stays within 64 bits.
  for (long long v = low; v <= high; v += step) bits |= uint64_t{1} << v;
  return {};
}

// A whole field: items separated by ",". Sets `restricted` unless the field is a
// plain "*" or "?", which matters for the day-of-month/day-of-week rule.
Result<uint64_t> ParseField(std::string_view text, const Field& field, bool* restricted = nullptr) {
  if (restricted) *restricted = text != "*" && text != "?";
  uint64_t bits = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos
                                                                               : comma - start);
    // After a trailing comma start equals text.size(), for which substr yields an empty item, so
    // "1," fails here just as "1,,2" does.
    if (item.empty()) return Fail("empty list item in \"" + std::string(text) + "\"" + In(field));
    if (auto ok = ParseItem(item, field, bits); !ok) return std::unexpected(ok.error());
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

// The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The zone of expressions without a prefix: TZ from the environment when it
// names a known zone, else the system's zone, else UTC; null (read as UTC) when
// not even UTC is in the database. Looked up once per process.
const date::time_zone* LocalZone() {
  // The static is initialised once, even with several threads calling, so a later change of TZ has
  // no effect on a running process.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      // POSIX allows a colon before the zone name, as in ":Asia/Tokyo"; the database names have
      // none.
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (...) {
      }
    }
    try {
      return date::current_zone();
    } catch (...) {
    }
    try {
      return date::locate_zone("UTC");
    } catch (...) {
      return nullptr;
    }
  }();
  return zone;
}

// A stretch of time during which a zone keeps one offset from UTC.
struct Segment {
  // The end is exclusive: that instant already belongs to the next segment, which is how NextMatch
  // steps from one to the other.
  date::sys_seconds begin;
  date::sys_seconds end;
  seconds offset;
};

Segment SegmentAt(const date::time_zone* zone, date::sys_seconds t) {
  if (zone == nullptr) {
    // Without a zone a single endless segment at offset 0 stands for UTC, so the search finishes
    // within its first segment.
    return {date::sys_seconds::min(), date::sys_seconds::max(), seconds{0}};
  }
  date::sys_info info = zone->get_info(t);
  return {info.begin, info.end, info.offset};
}

// Gives the first whole local minute at or after t. Rounding matters only for offsets with odd
// seconds: 12:00:00 UTC at +00:19:32 is 12:19:32 local and becomes 12:20.
LocalMinute ToLocalCeil(date::sys_seconds t, seconds offset) {
  return date::local_time<minutes>{
      std::chrono::ceil<minutes>((t + offset).time_since_epoch())};
}

}  // namespace

bool CronSchedule::MatchesDay(int day_of_month, unsigned weekday) const {
  // Values index the bitsets directly, so bit 0 of days_ exists but is not set by the parser,
  // whose day range starts at 1.
  bool day = days_[day_of_month];
  bool week = weekdays_[weekday];
  // When both day fields are restricted either may match; otherwise both must
  // (an unrestricted field matches every day anyway).
  if (days_restricted_ && weekdays_restricted_) return day || week;
  return day && week;
}

Result<CronSchedule> ParseCron(std::string_view expression) {
  std::string_view text = expression;
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);

  CronSchedule schedule;
  // At most one prefix is taken, and it is case-sensitive; "tz=UTC" stays in the text and is
  // counted as a field.
  for (std::string_view prefix : {"TZ=", "CRON_TZ="}) {
    if (!text.starts_with(prefix)) continue;
    text.remove_prefix(prefix.size());
    // Only a space ends the zone name. "TZ=UTC\t0 0 * * *" therefore looks up "UTC", tab, "0" as
    // one name and fails as an unknown zone.
    size_t space = text.find(' ');
    if (space == std::string_view::npos) {
      return Fail("time-zone prefix must be followed by a space and five fields");
    }
    std::string name(text.substr(0, space));
    try {
      schedule.zone_ = date::locate_zone(name);
    } catch (...) {
      return Fail("unknown time zone \"" + name + "\"");
    }
    text.remove_prefix(space + 1);
    break;
  }

  std::vector<std::string_view> fields = SplitFields(text);
  // Tested before the count, otherwise "@daily" would be reported as one field found instead of
  // five.
  if (!fields.empty() && fields[0].starts_with('@')) {
    return Fail("descriptors such as " + std::string(fields[0]) + " are not supported");
  }
  if (fields.size() != 5) {
    return Fail("expected exactly 5 fields, found " + std::to_string(fields.size()));
  }

  // Fields are parsed left to right, so the leftmost bad one is reported. From here on the name
  // minutes means this result, not the duration type.
  auto minutes = ParseField(fields[0], kMinute);
  if (!minutes) return std::unexpected(minutes.error());
  auto hours = ParseField(fields[1], kHour);
  if (!hours) return std::unexpected(hours.error());
  auto days = ParseField(fields[2], kDayOfMonth, &schedule.days_restricted_);
  if (!days) return std::unexpected(days.error());
  auto months = ParseField(fields[3], kMonth);
  if (!months) return std::unexpected(months.error());
  auto weekdays = ParseField(fields[4], kDayOfWeek, &schedule.weekdays_restricted_);
  if (!weekdays) return std::unexpected(weekdays.error());

  // Bit v of each mask stands for value v, so the masks convert to bitsets unchanged; the field
  // ranges keep every set bit inside the bitset's width.
  schedule.minutes_ = *minutes;
  schedule.hours_ = *hours;
  schedule.days_ = *days;
  schedule.months_ = *months;
  schedule.weekdays_ = *weekdays;
  return schedule;
}

std::optional<TimePoint> CronSchedule::Next(TimePoint after) const {
  try {
    return NextMatch(after);
  } catch (...) {
    return std::nullopt;  // the zone's rules could not be read
  }
}

std::optional<TimePoint> CronSchedule::NextMatch(TimePoint after) const {
  // Ten years of 366 days must outlast the longest wait for a valid date: from 29 February 2096 to
  // the one in 2104, as 2100 is no leap year.
  constexpr auto kSearch = std::chrono::hours(24 * 366 * 10);
  // The subtraction is made on the maximum, because adding the span to a late `after` could
  // overflow.
  if (after >= TimePoint::max() - kSearch - std::chrono::hours(24)) return std::nullopt;
  const date::sys_seconds limit =
      std::chrono::floor<seconds>(after) + std::chrono::duration_cast<seconds>(kSearch);
  const date::time_zone* zone = zone_ ? zone_ : LocalZone();
  // Expressions that name every hour follow the wall clock; the others keep one
  // run per local date and time across clock changes.
  const bool once_per_local_time = !hours_.all();

  // First matching local minute in [from, to).
  auto find = [&](LocalMinute from, LocalMinute to) -> std::optional<LocalMinute> {
    // Skips by the largest unit that cannot match, landing on the first minute of the next month,
    // day or hour, so no match is jumped over. An empty interval gives nothing.
    LocalMinute t = from;
    while (t < to) {
      auto day = std::chrono::floor<date::days>(t);
      date::year_month_day ymd{day};
      if (!months_[static_cast<unsigned>(ymd.month())]) {
        date::year_month next{ymd.year(), ymd.month()};
        // Adding a month to a year_month carries over the year: December 2024 becomes January
        // 2025.
        next += date::months{1};
        t = date::local_days{next / 1};
        continue;
      }
      if (!MatchesDay(static_cast<int>(static_cast<unsigned>(ymd.day())),
                      date::weekday{day}.c_encoding())) {
        t = day + date::days{1};
        continue;
      }
      auto hour = std::chrono::floor<std::chrono::hours>(t - day);
      if (!hours_[hour.count()]) {
        t = day + hour + std::chrono::hours{1};
        continue;
      }
      if (!minutes_[(t - day - hour).count()]) {
        t += minutes{1};
        continue;
      }
      return t;
    }
    return std::nullopt;
  };

  // Walk the zone's stretches of constant offset, starting with the one that
  // holds the first candidate minute.
  date::sys_seconds from = std::chrono::floor<minutes>(after) + minutes{1};
  Segment segment = SegmentAt(zone, from);
  // On each round `from` lies inside `segment`, and everything between `after` and `from` has been
  // searched.
  while (from < limit) {
    date::sys_seconds end = std::min(segment.end, limit);
    LocalMinute local_from = ToLocalCeil(from, segment.offset);
    if (once_per_local_time && zone != nullptr &&
        segment.begin > date::sys_days{date::year{1900} / 1 / 1}) {
      // After the clock was set back, the repeated local times already ran.
      Segment before = SegmentAt(zone, segment.begin - seconds{1});
      // New York, 2024-11-03: at 06:00 UTC the offset goes from -4 h to -5 h. Local time restarts
      // at 01:00, but the old offset had reached 02:00, so the search starts at 02:00 and 01:30 is
      // not found again.
      if (before.offset > segment.offset) {
        local_from = std::max(local_from, ToLocalCeil(segment.begin, before.offset));
      }
    }
    if (auto found = find(local_from, ToLocalCeil(end, segment.offset))) {
      auto at = date::sys_seconds{found->time_since_epoch()} - segment.offset;
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
    }
    if (end >= limit) break;
    Segment next = SegmentAt(zone, end);
    // New York, 2024-03-10: 07:00 UTC is 02:00 by the old offset and 03:00 by the new one, so the
    // local times from 02:00 up to 03:00 are searched as skipped. However many match, one run
    // results, because a later call starts past the change.
    if (once_per_local_time && next.offset > segment.offset &&
        find(ToLocalCeil(end, segment.offset), ToLocalCeil(end, next.offset))) {
      // A matching local time was skipped when the clock moved forward: it runs
      // at the moment of the change.
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(end);
    }
    from = end;
    segment = next;
  }
  return std::nullopt;
}

bool IsEvery(std::string_view expression) {
  // The bare "@every " counts too and then fails on its duration, while "@every" without the space
  // goes to ParseCron and is refused as a descriptor.
  return expression.size() >= 7 && expression.starts_with("@every ");
}

Result<std::chrono::nanoseconds> ParseEvery(std::string_view expression) {
  if (!IsEvery(expression)) return Fail("not an @every expression");
  auto duration = ParseDuration(expression.substr(7));
  if (!duration) {
    return Fail("failed to parse duration " + std::string(expression) + ": " +
                duration.error().message);
  }
  // This also refuses zero and negative durations, which ParseDuration lets through.
  if (*duration < std::chrono::seconds(5)) return Fail("duration must be at least 5 seconds");
  return *duration;
}

Result<void> ValidateCronSpec(std::string_view expression) {
  if (expression.empty()) return Fail("Cron expression is empty");
  // Must precede ParseCron, which refuses anything starting with "@". Leading white space is not
  // skipped here, so " @every 5s" is refused as a descriptor.
  if (IsEvery(expression)) {
    auto every = ParseEvery(expression);
    if (!every) return std::unexpected(every.error());
    return {};
  }
  auto cron = ParseCron(expression);
  if (!cron) return Fail("Invalid cron expression", cron.error());
  return {};
}

}  // namespace quelta::utils
