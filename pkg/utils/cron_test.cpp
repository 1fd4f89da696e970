/*
 * Checks cron parsing and matching through the public functions, mostly with tables of texts and
 * expected outcomes. The first tests cover which texts are accepted and the wording of refusals,
 * the middle ones compare parsed schedules and compute next times, and the last ones cover the
 * local zone and intervals. Moments are written as RFC 3339 texts, converted by one helper and
 * turned back into UTC text by another before they are compared. The zone cases need a time-zone
 * database that knows the named zones.
 */
#include "pkg/utils/cron.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/utils/times.h"

namespace quelta::utils {
namespace {

// A text that does not parse is recorded as a failure and replaced by the default time point, so
// the test goes on instead of reading a missing value.
TimePoint At(std::string_view rfc3339) {
  auto t = ParseTime(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(TimePoint{});
}

// Comparing texts lets "no match" be compared like any other outcome and makes a failed check
// print readable times.
std::string Describe(std::optional<TimePoint> t) { return t ? FormatTimeUtc(*t) : "never"; }

TEST(ValidateCronSpec, AcceptsIntervalsAndCronExpressions) {
  // Covers every item form, names in mixed case, and fields separated by runs of spaces or a tab.
  // "0 0 30 2 *" passes because validation looks at syntax and ranges, not at whether a date
  // exists.
  for (std::string_view spec : {
           "@every 5s", "@every 1h30m", "@every 5000ms", "*/5 * * * *", "0 9 * * mon-fri",
           "TZ=UTC 0 0 1 jan *", "0 0 * * ?", "CRON_TZ=Asia/Tokyo 0 9 * * *",
           "  0   0\t* *  *  ", "0 0 * * SUN,Sat", "0 0 1 Jan-MAR *", "5/15 * * * *",
           "0-59/1 0-23/6 1-31 1-12 0-6", "? ? ? ? ?", "0,15,30,45 8-18/2 */3 * *",
           "0 0 30 2 *",  // valid syntax, though it never matches
       }) {
    auto result = ValidateCronSpec(spec);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << spec << ": " << result.error().message;
  }
}

// These texts are compared whole, so changing one of them in cron.cpp has to be matched here.
TEST(ValidateCronSpec, RefusesWithTheFixedTexts) {
  struct Case {
    std::string_view spec;
    std::string_view error;
  };
  // 4999ms lies one millisecond under the limit. A bare "0" is a valid duration and is refused
  // only for being too short, unlike the "5" without a unit in the next test.
  for (const Case& c : {
           Case{"", "Cron expression is empty"},
           Case{"@every 4999ms", "duration must be at least 5 seconds"},
           Case{"@every -10s", "duration must be at least 5 seconds"},
           Case{"@every 0", "duration must be at least 5 seconds"},
       }) {
    auto result = ValidateCronSpec(c.spec);
    // ASSERT rather than EXPECT, since the next line reads error(), which requires a failed
    // result. It ends the whole test, so the remaining cases are not run.
    ASSERT_FALSE(result.has_value()) << c.spec;
    EXPECT_EQ(result.error().message, c.error) << c.spec;
  }
}

TEST(ValidateCronSpec, DurationParseFailureNamesTheWholeExpression) {
  // An empty duration, a missing unit and plain words all have to fail in the duration parser
  // rather than at the five-second limit.
  for (std::string_view spec : {"@every ", "@every 5", "@every five seconds"}) {
    auto result = ValidateCronSpec(spec);
    ASSERT_FALSE(result.has_value()) << spec;
    std::string prefix = "failed to parse duration " + std::string(spec) + ": ";
    // Only the beginning is fixed here; what follows is the duration parser's own wording, which
    // just has to be present.
    EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
    EXPECT_GT(result.error().message.size(), prefix.size()) << "the parser's text is missing";
  }
}

TEST(ValidateCronSpec, RefusesBadCronExpressions) {
  // "monday" fails because names must match in full, and "+5" because a sign is not a digit.
  // "tz=UTC 0 0 * * *" has no recognised prefix and counts as six fields. "@every" and "@every5s"
  // lack the space that marks an interval and so reach the cron parser.
  for (std::string_view spec : {
           "0 0 * * 7",                         // Sunday is 0 only
           "0 0 * *",                           // four fields
           "0 0 * * * *",                       // six fields (no seconds field)
           "@daily", "@hourly", "@every", "@every5s",  // named schedules
           "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *", "* * * 0 *", "* * * 13 *",
           "*/0 * * * *", "*/-1 * * * *", "*/x * * * *", "*/ * * * *", "1/2/3 * * * *",
           "1-2-3 * * * *", "5-1 * * * *", "-5 * * * *", "+5 * * * *", "1,,2 * * * *",
           "1, * * * *", "jan * * * *", "* * * * monday", "* * * * fri-mon",
           "TZ=Mars/Base 0 0 * * *",            // unknown zone
           "TZ=UTC", "TZ=UTC\t0 0 * * *",       // no space after the prefix
           "TZ= 0 0 * * *", "tz=UTC 0 0 * * *", "TZ=UTC @daily",
       }) {
    auto result = ValidateCronSpec(spec);
    ASSERT_FALSE(result.has_value()) << "accepted: " << spec;
    // Checks just the wrapper text that ValidateCronSpec puts in front; the parser's own messages
    // are checked in the next test.
    EXPECT_TRUE(result.error().message.starts_with("Invalid cron expression: "))
        << spec << " -> " << result.error().message;
  }
}

// Calls ParseCron directly, so the messages come without the "Invalid cron expression: " in front.
TEST(ParseCron, MessagesSayWhatIsWrong) {
  struct Case {
    std::string_view spec;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"0 0 * * 7", "value 7 out of range 0-6 in day-of-week field"},
           Case{"0 0 * * * *", "expected exactly 5 fields, found 6"},
           Case{"@daily", "descriptors such as @daily are not supported"},
           Case{"*/0 * * * *", "invalid step \"0\" in minute field"},
           Case{"TZ=Mars/Base 0 0 * * *", "unknown time zone \"Mars/Base\""},
       }) {
    auto result = ParseCron(c.spec);
    ASSERT_FALSE(result.has_value()) << c.spec;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(ParseCron, EqualWhenMatchingTheSameTimes) {
  // Equality compares the parsed sets, not the spelling: both forms set weekday bits 1 to 5.
  EXPECT_EQ(ParseCron("0 9 * * 1-5"), ParseCron("0 9 * * MON-fri"));
  EXPECT_EQ(ParseCron("*/20 * * * *"), ParseCron("0,20,40 * * * *"));
  EXPECT_NE(ParseCron("0 9 * * 1-5"), ParseCron("0 9 * * 1-6"));
  // A schedule without a prefix holds a null zone, so these two differ even in a process whose
  // local zone is Tokyo.
  EXPECT_NE(ParseCron("0 9 * * *"), ParseCron("TZ=Asia/Tokyo 0 9 * * *"));
  // A restricted day field changes the day rule even when it names every value.
  EXPECT_NE(ParseCron("0 0 * * 1"), ParseCron("0 0 1-31 * 1"));
}

TEST(CronSchedule, NextMatchingTime) {
  struct Case {
    std::string_view spec;
    std::string_view after;
    std::optional<std::string_view> next;  // nothing: never
  };
  // Each case asks for one step. In "0 0 1 * mon" after Monday 2024-04-29 01:00, that Monday's
  // midnight is past and the next is May 6, so the first of May wins. Tokyo is nine hours ahead,
  // so its 09:00 is 00:00 UTC, and starting exactly there gives the next day. New York's 09:00 is
  // 13:00 UTC in July but 14:00 UTC in December.
  for (const Case& c : {
           // Strictly after, whole minutes.
           Case{"TZ=UTC */5 * * * *", "2024-01-01T00:00:00Z", "2024-01-01T00:05:00Z"},
           Case{"TZ=UTC */5 * * * *", "2024-01-01T00:04:59.999Z", "2024-01-01T00:05:00Z"},
           Case{"TZ=UTC */5 * * * *", "2024-01-01T00:05:00.000000001Z", "2024-01-01T00:10:00Z"},
           Case{"TZ=UTC * * * * *", "2024-12-31T23:59:30Z", "2025-01-01T00:00:00Z"},
           // Steps from a value and within a range.
           Case{"TZ=UTC 5/15 * * * *", "2024-01-01T00:21:00Z", "2024-01-01T00:35:00Z"},
           Case{"TZ=UTC 5/15 * * * *", "2024-01-01T00:50:00Z", "2024-01-01T01:05:00Z"},
           Case{"TZ=UTC 10-30/10 * * * *", "2024-01-01T00:30:00Z", "2024-01-01T01:10:00Z"},
           Case{"TZ=UTC 0 */6 * * *", "2024-01-01T06:00:00Z", "2024-01-01T12:00:00Z"},
           Case{"TZ=UTC 0,30 8,20 * * *", "2024-01-01T08:30:00Z", "2024-01-01T20:00:00Z"},
           // Names and ranges; day of week 0 is Sunday.
           Case{"TZ=UTC 0 9 * * mon-fri", "2024-01-05T09:00:00Z", "2024-01-08T09:00:00Z"},
           Case{"TZ=UTC 0 9 * * MON-FRI", "2024-01-06T12:00:00Z", "2024-01-08T09:00:00Z"},
           Case{"TZ=UTC 0 0 * * 0", "2024-01-01T00:00:00Z", "2024-01-07T00:00:00Z"},
           Case{"TZ=UTC 0 0 1 jan *", "2024-06-01T00:00:00Z", "2025-01-01T00:00:00Z"},
           Case{"TZ=UTC 0 0 1 Oct-DEC *", "2024-01-01T00:00:00Z", "2024-10-01T00:00:00Z"},
           // Both day fields restricted: either matches.
           Case{"TZ=UTC 0 0 1 * mon", "2024-04-02T00:00:00Z", "2024-04-08T00:00:00Z"},
           Case{"TZ=UTC 0 0 1 * mon", "2024-04-29T01:00:00Z", "2024-05-01T00:00:00Z"},
           Case{"TZ=UTC 0 0 13 * fri", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
           // One day field unrestricted ("*" or "?"): both must match.
           Case{"TZ=UTC 0 0 13 * *", "2024-09-01T00:00:00Z", "2024-09-13T00:00:00Z"},
           Case{"TZ=UTC 0 0 ? * mon", "2024-04-02T00:00:00Z", "2024-04-08T00:00:00Z"},
           Case{"TZ=UTC 0 0 13 ? *", "2024-09-01T00:00:00Z", "2024-09-13T00:00:00Z"},
           // Month ends and leap days.
           Case{"TZ=UTC 0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
           Case{"TZ=UTC 0 12 30 * *", "2024-01-31T00:00:00Z", "2024-03-30T12:00:00Z"},
           Case{"TZ=UTC 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
           Case{"TZ=UTC 0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
           Case{"TZ=UTC 0 0 30 2 *", "2024-01-01T00:00:00Z", std::nullopt},
           // Zone prefixes.
           Case{"TZ=Asia/Tokyo 0 9 * * *", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"},
           Case{"CRON_TZ=America/New_York 0 9 * * *", "2024-07-01T00:00:00Z",
                "2024-07-01T13:00:00Z"},
           Case{"CRON_TZ=America/New_York 0 9 * * *", "2024-12-01T00:00:00Z",
                "2024-12-01T14:00:00Z"},
           // Clock set forward (New York, 2024-03-10 02:00 EST -> 03:00 EDT): a
           // fixed time in the skipped hour runs at the change, once.
           Case{"TZ=America/New_York 30 2 * * *", "2024-03-10T05:00:00Z", "2024-03-10T07:00:00Z"},
           Case{"TZ=America/New_York 30 2 * * *", "2024-03-10T07:00:00Z", "2024-03-11T06:30:00Z"},
           Case{"TZ=America/New_York */20 2 * * *", "2024-03-10T05:00:00Z",
                "2024-03-10T07:00:00Z"},
           // ... while an hourly expression follows the wall clock.
           Case{"TZ=America/New_York 30 * * * *", "2024-03-10T06:31:00Z", "2024-03-10T07:30:00Z"},
           // Clock set back (2024-11-03 02:00 EDT -> 01:00 EST): a fixed time in the
           // repeated hour runs in its first occurrence only ...
           Case{"TZ=America/New_York 30 1 * * *", "2024-11-03T05:00:00Z", "2024-11-03T05:30:00Z"},
           Case{"TZ=America/New_York 30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"},
           Case{"TZ=America/New_York 30 1 * * *", "2024-11-03T06:10:00Z", "2024-11-04T06:30:00Z"},
           // ... while an hourly expression runs in both.
           Case{"TZ=America/New_York 30 * * * *", "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
           Case{"TZ=America/New_York */15 * * * *", "2024-11-03T05:59:00Z",
                "2024-11-03T06:00:00Z"},
       }) {
    auto schedule = ParseCron(c.spec);
    // The schedule is dereferenced below, which needs a value, so a text that does not parse has
    // to stop the test here.
    ASSERT_TRUE(schedule.has_value()) << c.spec << ": " << schedule.error().message;
    std::optional<TimePoint> want;
    // Left empty when the case expects no match, which Describe then shows as "never".
    if (c.next) want = At(*c.next);
    EXPECT_EQ(Describe(schedule->Next(At(c.after))), Describe(want))
        << c.spec << " after " << c.after;
  }
}

TEST(CronSchedule, WithoutPrefixUsesTheLocalZone) {
  auto local = ParseCron("0 9 * * *");
  ASSERT_TRUE(local.has_value());
  // The fallback to the local zone happens during the search and is not stored in the schedule.
  EXPECT_EQ(local->Zone(), nullptr);
  auto named = ParseCron("TZ=" + std::string(date::current_zone()->name()) + " 0 9 * * *");
  ASSERT_TRUE(named.has_value());
  TimePoint after = At("2024-05-05T12:34:00Z");
  // With TZ set, the search may use a different zone from the one current_zone names, so the two
  // schedules are comparable only without it.
  if (std::getenv("TZ") == nullptr) {
    EXPECT_EQ(Describe(local->Next(after)), Describe(named->Next(after)));
  }
  // Holds whatever the local zone is, since a daily time comes round well within the search span.
  EXPECT_TRUE(local->Next(after).has_value());
}

TEST(ParseEvery, GivesTheInterval) {
  EXPECT_EQ(ParseEvery("@every 1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(ParseEvery("@every 5s"), std::chrono::seconds(5));
  // Four seconds parse as a duration, so this shows the limit being applied by ParseEvery itself
  // and not just by ValidateCronSpec.
  EXPECT_EQ(ParseEvery("@every 4s").error().message, "duration must be at least 5 seconds");
  EXPECT_FALSE(IsEvery("@every"));
  EXPECT_FALSE(IsEvery("@Every 5s"));
  // Only the beginning is examined, so a text can have the interval form and still fail in
  // ParseEvery.
  EXPECT_TRUE(IsEvery("@every x"));
}

}  // namespace
}  // namespace quelta::utils
