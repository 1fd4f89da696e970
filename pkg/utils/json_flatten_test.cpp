/*
 * Checks FlattenJson against expected values read from JSON text, covering joined keys, containers
 * that vanish, and nesting at the depth limit.
 */
#include "pkg/utils/json_flatten.h"

#include <gtest/gtest.h>

#include "pkg/utils/json_test_support.h"

namespace quelta::utils {
namespace {

using testing::J;

TEST(JsonFlattenTest, JoinsKeysAndIndexes) {
  Json in = J(R"({"a":{"b":1,"c":[true,null]},"d":"x"})");
  EXPECT_EQ(FlattenJson(in, ".", ""), J(R"({"a.b":1,"a.c.0":true,"a.c.1":null,"d":"x"})"));
  EXPECT_EQ(FlattenJson(in, "__", "p_"), J(R"({"p_a__b":1,"p_a__c__0":true,"p_a__c__1":null,"p_d":"x"})"));
}

TEST(JsonFlattenTest, EmptyContainersAndScalarsLeaveNothing) {
  EXPECT_EQ(FlattenJson(J(R"({"a":{},"b":[],"c":{"d":[[]]}})"), ".", ""), Json::object());
  EXPECT_EQ(FlattenJson(J("3"), ".", "p"), Json::object());
  EXPECT_EQ(FlattenJson(J("[[1],2]"), "-", ""), J(R"({"0-0":1,"1":2})"));
}

TEST(JsonFlattenTest, DeepNestingUsesNoCallStack) {
  Json deep = 1.0;
  for (int i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  Json out = FlattenJson(deep, ".", "");
  ASSERT_EQ(out.size(), 1u);
  // Each of the 10000 arrays adds the index "0" to the key and a separator stands between
  // neighbours, so the length is 10000 digits plus 9999 periods, 19999.
  EXPECT_EQ(out.begin().key().size(), 2 * kMaxJsonDepth - 1);
}

}  // namespace
}  // namespace quelta::utils
