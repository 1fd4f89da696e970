/*
 * Runs tables of texts and durations through the parser and the formatter. The accepted and
 * refused tables meet at the edges of the 64-bit range, so that each limit is tested from both
 * sides. The formatter's table is also parsed back, which ties the two functions together: a
 * change to one unit spelling must suit both.
 */
#include "pkg/utils/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quelta::utils {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsUnitsCombinedAndSigned) {
  // In "1.0000000000000000000001s" the fraction is worth far less than a nanosecond and is cut to
  // nothing. The last three rows hit the range's ends exactly, the third by way of hours, minutes
  // and a fraction.
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5m", -5min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"500ms", 500ms},
      {"1.5ms", 1500us},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us},
      {"12ns", 12ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"720h", 720h},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message;
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedTexts) {
  // "1..5s" lacks a unit because the second point ends the first number, "1.", with no unit
  // between. "1h5" fails the same way on its second part. "3000000h" overflows when multiplied by
  // its unit, the twenty nines already while their digits are read, and 2^63 ns only because it
  // has no minus sign.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message, c.error);
  }
}

TEST(FormatDuration, WritesLargestUnitsFirst) {
  // Zero units after the largest one are written, as in "720h0m0s", but larger units that are zero
  // are left out. The smallest count checks that its magnitude is taken without signed overflow.
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {2min + 500ms, "2m0.5s"},
      {-5min, "-5m0s"},
      {720h, "720h0m0s"},
      {1500us, "1.5ms"},
      {250us, "250\xC2\xB5s"},
      {12ns, "12ns"},
      {1s + 1ns, "1.000000001s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // The text must parse back to the same count, so formatting loses nothing for these values.
    auto back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

}  // namespace
}  // namespace quelta::utils
