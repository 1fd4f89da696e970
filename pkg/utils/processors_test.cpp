/*
 * Checks the cpu.max parser against a table of texts, and the combined count against its bounds on
 * whatever machine runs the tests.
 */
#include "pkg/utils/processors.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelta::utils {
namespace {

TEST(ProcessorsOfCpuMax, QuotasRoundUpAndOthersAreNone) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> processors;
  } cases[] = {
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"1000 100000\n", 1},  // a tenth of a processor still gets one thread
      {"max 100000\n", std::nullopt},
      {"", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 x", std::nullopt},
      {"-5 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessorsOfCpuMax(c.text), c.processors) << c.text;
}

TEST(UsableProcessors, AtLeastOneAndNoMoreThanTheMachine) {
  EXPECT_GE(UsableProcessors(), 1u);
  // hardware_concurrency may return 0 when it cannot tell, so the bound gets the same floor of 1
  // as the code.
  EXPECT_LE(UsableProcessors(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace quelta::utils
