/*
 * Tests formatting and parsing of times with tables of cases, then a round trip through both.
 * Since the local formatter depends on the process's zone, LocalZone switches TZ for a scope and
 * puts it back. Expected instants are built by At from Unix seconds, independently of the parser
 * under test.
 */
#include "pkg/utils/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quelta::utils {
namespace {

using namespace std::chrono_literals;

// Sets the process's zone for one test and restores the previous one.
class LocalZone {
 public:
  // Changes the environment of the whole process, so instances have to be confined to a scope and
  // must not overlap except by nesting.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // POSIX does not require localtime_r to look at TZ again, so the C library is told of the
    // change here and in the destructor.
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds a copy, because setenv may invalidate the pointer getenv returned. Empty means TZ was
  // not set, and the destructor then removes it instead of setting an empty text.
  std::optional<std::string> saved_;
};

// The nanoseconds are added to the seconds, also before 1970: At(-1, 999999999) is one nanosecond
// before the epoch.
TimePoint At(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(FormatTime, WritesLocalOffsetAndTrimmedFraction) {
  struct Case {
    const char* zone;
    TimePoint t;
    int max_fraction;
    const char* text;
  } cases[] = {
      {"UTC", At(0, 1), 9, "1970-01-01T00:00:00.000000001Z"},
      {"Europe/Berlin", kZeroTime, 9, "0001-01-01T00:00:00Z"},
      {"UTC", At(1709288130, 500000000), 9, "2024-03-01T10:15:30.5Z"},
      {"UTC", At(1709288130, 123456789), 9, "2024-03-01T10:15:30.123456789Z"},
      {"UTC", At(1709288130, 123456789), 3, "2024-03-01T10:15:30.123Z"},
      {"UTC", At(1709288130, 100000), 3, "2024-03-01T10:15:30Z"},
      {"UTC", At(-1, 999999999), 9, "1969-12-31T23:59:59.999999999Z"},
      {"Europe/Berlin", At(1709288130, 10), 9, "2024-03-01T11:15:30.00000001+01:00"},
      {"Europe/Berlin", At(1719828930), 9, "2024-07-01T12:15:30+02:00"},
      {"America/St_Johns", At(1709288130), 9, "2024-03-01T06:45:30-03:30"},
  };
  // The zone is set anew for each case and restored at the end of each pass.
  for (const auto& c : cases) {
    LocalZone zone(c.zone);
    EXPECT_EQ(FormatTime(c.t, c.max_fraction), c.text) << c.zone;
  }
  // A local zone far from UTC shows that FormatTimeUtc ignores it.
  LocalZone zone("Asia/Tokyo");
  EXPECT_EQ(FormatTimeUtc(At(1709288130, 5000)), "2024-03-01T10:15:30.000005Z");
}

TEST(ParseTime, ReadsRfc3339) {
  // The zero time is also given at another offset: 19:00 on the last day of year 0 at -05:00 is
  // midnight UTC on the first day of year 1.
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"1970-01-01T00:00:01Z", At(1)},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0000-12-31T19:00:00-05:00", kZeroTime},
      {"2024-03-01T11:15:30.5+01:00", At(1709288130, 500000000)},
      {"2024-03-01t10:15:30z", At(1709288130)},
      {"2024-03-01T06:45:30-03:30", At(1709288130)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"2024-03-01T10:15:30.1234567891234Z", At(1709288130, 123456789)},
      {"1969-12-31T23:59:59.999999999Z", At(-1, 999999999)},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(ParseTime, RefusesOtherTexts) {
  // One second after the zero time is out of range, so only that exact instant gets special
  // treatment.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "not an RFC 3339 time"},
      {"2024-03-01", "not an RFC 3339 time"},
      {"2024-03-01 10:15:30Z", "not an RFC 3339 time"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00", "missing time zone offset"},
      {"2024-01-01T00:00:00.Z", "missing fraction digits"},
      {"2024-01-01T00:00:00+0100", "bad time zone offset"},
      {"2024-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2024-01-01T00:00:00Zx", "extra text after the time"},
      {"0001-01-01T00:00:01Z", "time out of range"},
      {"1677-01-01T00:00:00Z", "time out of range"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message, std::string("parsing time \"") + c.text + "\": " + c.reason);
  }
}

// Adelaide's offset includes a half hour, so the minutes of the offset must survive the trip too.
TEST(FormatTime, RoundTripsThroughParse) {
  LocalZone zone("Australia/Adelaide");
  for (TimePoint t : {At(1709288130, 123456789), kZeroTime, At(-1), At(4102444800, 1)}) {
    auto back = ParseTime(FormatTime(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace quelta::utils
