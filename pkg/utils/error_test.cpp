/*
 * Checks how a failure's text and code travel through results, both when first made and when a
 * caller wraps it with context.
 */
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
  // Passing an Error as the second argument picks the overload that joins both texts with ": ".
  Result<int> wrapped = Fail("routing failed", bad.error());
  EXPECT_EQ(wrapped.error().message, "routing failed: value must be positive");
  EXPECT_EQ(*parse_positive(3), 3);
}

TEST(Error, ContextKeepsTheInnerCode) {
  const Error missing{"record not found", ErrorCode::kNotFound};
  Result<int> wrapped = Fail("DB error", missing);
  EXPECT_EQ(wrapped.error().message, "DB error: record not found");
  EXPECT_EQ(wrapped.error().code, ErrorCode::kNotFound);
  // Without a code argument, a failure stays unclassified.
  EXPECT_EQ(Fail("plain").error().code, ErrorCode::kUnknown);
}

}  // namespace
}  // namespace quelta
