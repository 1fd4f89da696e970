#include "pkg/utils/error.h"

#include <gtest/gtest.h>

namespace quelta {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Fail("value must be positive");
  return v;
}

TEST(Error, FailCarriesTheTextAndContextComesFirst) {
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "value must be positive");
  Result<int> wrapped = Fail("routing failed", bad.error());
  EXPECT_EQ(wrapped.error().message, "routing failed: value must be positive");
  EXPECT_EQ(*parse_positive(3), 3);
}

}  // namespace
}  // namespace quelta
