#pragma once
// Cron expressions: the five-field syntax the whole system accepts (schedule
// triggers, their API, the job scheduler), the next time an expression matches,
// and the check that schedule triggers and their API run on cron texts.
//
// Syntax: an optional zone prefix "TZ=<zone> " or "CRON_TZ=<zone> ", then five
// fields separated by white space: minute 0-59, hour 0-23, day of month 1-31,
// month 1-12 (or jan-dec), day of week 0-6 with 0 = Sunday (or sun-sat). A field
// is a list of items joined by ","; an item is "*" or "?", a value or a range
// "a-b", optionally followed by "/n" (every n-th value counted from the start;
// "5/15" runs from 5 to the end of the field).

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/times.h"

namespace date {
class time_zone;
}

namespace quelta::utils {

// A parsed cron expression. A plain value, safe to share between threads.
class CronSchedule {
 public:
  // Returns the first whole minute strictly after `after` that the expression
  // matches, read in the expression's zone (the process's local zone when it has
  // none). Returns nothing when no such minute lies within the next ten years
  // (for example "0 0 30 2 *") or when the zone's rules cannot be read.
  //
  // Clock changes: an expression whose hour field holds every hour follows the
  // wall clock (minutes skipped by a change do not happen, repeated minutes
  // happen twice). Any other expression runs once per matching local date and
  // time: a time skipped by a change runs at the moment the change happens, a
  // repeated time runs in its first occurrence only.
  std::optional<TimePoint> Next(TimePoint after) const;

  // The zone given by the prefix, or null when the expression has none.
  const date::time_zone* Zone() const { return zone_; }

  // Two schedules are equal when they match the same times in the same zone
  // ("1-5" and "mon-fri" in the day-of-week field are equal).
  bool operator==(const CronSchedule&) const = default;

 private:
  friend Result<CronSchedule> ParseCron(std::string_view expression);

  std::optional<TimePoint> NextMatch(TimePoint after) const;  // may throw on zone errors
  bool MatchesDay(int day_of_month, unsigned weekday) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1-31
  std::bitset<13> months_;    // 1-12
  std::bitset<7> weekdays_;   // 0 = Sunday
  bool days_restricted_ = false;      // day-of-month field is not a plain "*" or "?"
  bool weekdays_restricted_ = false;  // day-of-week field is not a plain "*" or "?"
  const date::time_zone* zone_ = nullptr;
};

// Parses a five-field cron expression with its optional zone prefix. Fails with a
// text naming what is wrong, for example "expected exactly 5 fields, found 6",
// "value 7 out of range 0-6 in day-of-week field", "unknown time zone Mars/Base",
// "descriptors such as @daily are not supported".
Result<CronSchedule> ParseCron(std::string_view expression);

// Checks a schedule text: "@every <duration>" of at least 5 seconds, or a cron
// expression. Fails with "Cron expression is empty", "failed to parse duration
// <expression>: <duration error>", "duration must be at least 5 seconds" or
// "Invalid cron expression: <parser error>".
Result<void> ValidateCronSpec(std::string_view expression);

// The interval of an "@every <duration>" text (at least 5 seconds). Fails as
// ValidateCronSpec does for that form; a text that is not of that form fails with
// "not an @every expression".
Result<std::chrono::nanoseconds> ParseEvery(std::string_view expression);

// Whether the text has the "@every " form (seven characters "@every ", then the
// duration), whatever the duration says.
bool IsEvery(std::string_view expression);

}  // namespace quelta::utils
