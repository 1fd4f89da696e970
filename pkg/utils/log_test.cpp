/*
 * Checks the logger's text exactly where the time can be fixed, by calling FormatLine with a set
 * instant, and by pattern where the real logger stamps the time, reading its output through
 * Capture. Further tests cover level parsing and the exit status of Fatal. The time zone and the
 * global level belong to the whole process, so the fixture sets the first and resets both after
 * each test.
 */
#include "pkg/utils/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

namespace quelta::log {
namespace {

// 2024-03-01T10:15:30Z in Unix nanoseconds.
constexpr std::int64_t kAt = 1709288130LL * 1'000'000'000;

class ZoneUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines carry local time, so the zone is pinned to get the "Z" suffix; tzset makes the C
    // library read TZ again.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    // A test that ends at kError would otherwise silence the Info records of the next one.
    SetLevel(Level::kInfo);
  }
};

// The fraction is cut, not rounded: 123'999'999 ns gives .123. Trailing zeros go, so 120 ms gives
// .12, and 100'000 ns, under a millisecond, leaves no fraction at all.
TEST_F(ZoneUtc, LineHasTimeLevelMessageAndSortedFields) {
  struct Case {
    std::int64_t nanos;
    Level level;
    std::string line;
  } cases[] = {
      {kAt, Level::kInfo, "2024-03-01T10:15:30Z INF [events] processing"},
      {kAt + 120'000'000, Level::kTrace, "2024-03-01T10:15:30.12Z TRC [events] processing"},
      {kAt + 123'999'999, Level::kDebug, "2024-03-01T10:15:30.123Z DBG [events] processing"},
      {kAt + 100'000, Level::kWarn, "2024-03-01T10:15:30Z WRN [events] processing"},
      {kAt, Level::kError, "2024-03-01T10:15:30Z ERR [events] processing"},
      {kAt, Level::kFatal, "2024-03-01T10:15:30Z FTL [events] processing"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.nanos, c.level, "[events] processing", {}), c.line);

  // The error field comes first although "active" sorts before it.
  EXPECT_EQ(FormatLine(kAt, Level::kInfo, "[events] processing",
                       {{"type", "server.ready"}, {"triggers", 2}, Err("boom"), {"active", true}, {"ms", 1.5}}),
            "2024-03-01T10:15:30Z INF [events] processing error=boom active=true ms=1.5 triggers=2 type=server.ready");
}

TEST_F(ZoneUtc, TextsWithSpacesOrQuotesAreQuoted) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(kAt, Level::kInfo, "m", {{"v", c.value}}), "2024-03-01T10:15:30Z INF m v=" + c.shown);
  }
  // The largest 64-bit unsigned value shows that it isn't printed through a signed type.
  EXPECT_EQ(FormatLine(kAt, Level::kInfo, "m", {{"n", -3}, {"u", 18446744073709551615ULL}}),
            "2024-03-01T10:15:30Z INF m n=-3 u=18446744073709551615");
}

TEST_F(ZoneUtc, LoggerWritesEnabledLevelsOnly) {
  Capture capture;
  Info("[shutdown] bye", {{"code", 0}});
  Debug("hidden");
  SetLevel(Level::kDebug);
  Debug("[scheduler:trigger] ok", {{"flow", "f 1"}});
  Trace("hidden too");
  SetLevel(Level::kError);
  Warn("hidden as well");
  Error("failed", {Err(quelta::Error{"no db"})});

  const std::string text = capture.Text();
  // The fraction is optional because a record may fall on a whole second. Each alternative ends in
  // the newline, so a match is one complete line.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z (INF \[shutdown\] bye code=0|DBG \[scheduler:trigger\] ok flow="f 1"|ERR failed error="no db")\n)");
  std::string rest = text;
  int lines = 0;
  std::smatch m;
  // match_continuous ties each match to the start of rest, so any unexpected text stops the loop
  // and stays in rest for the check below.
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
    ++lines;
    rest = m.suffix();
  }
  EXPECT_EQ(lines, 3) << text;
  EXPECT_EQ(rest, "") << text;
}

TEST_F(ZoneUtc, ManyThreadsWriteWholeLines) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("[test] line", {{"thread", t}, {"i", i}});
    });
  }
  // All writers must be done before Text() reads the stream.
  for (auto& th : threads) th.join();
  const std::string text = capture.Text();
  // Four threads of 200 records make 800 lines. The field i sorts before thread, so a line torn by
  // another thread would lack the text searched for below.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 800);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) ASSERT_NE(l.find(" INF [test] line i="), std::string::npos) << l;
}

TEST(ParseLevel, AcceptsTheFiveUpperCaseNames) {
  EXPECT_EQ(ParseLevel("TRACE").value(), Level::kTrace);
  EXPECT_EQ(ParseLevel("DEBUG").value(), Level::kDebug);
  EXPECT_EQ(ParseLevel("INFO").value(), Level::kInfo);
  EXPECT_EQ(ParseLevel("WARN").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("ERROR").value(), Level::kError);
  for (const char* bad : {"info", "FATAL", "", "WARNING"}) {
    auto level = ParseLevel(bad);
    ASSERT_FALSE(level.has_value()) << bad;
    EXPECT_EQ(level.error().message,
              std::string("invalid log level '") + bad + "'; valid values are TRACE|DEBUG|INFO|WARN|ERROR");
  }
}

TEST(Fatal, EndsTheProcessWithStatusOne) {
  // Runs the death test in a freshly started copy of the test program rather than a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Capture quiet;
        Fatal("[server] cannot start", {Err("no database")});
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quelta::log
