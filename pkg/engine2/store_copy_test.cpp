// The structural store copy gives what the copy through JSON text gives.

#include "pkg/engine2/store_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelta::engine2 {
namespace {

// Sends values through CopyRunStore and CopyStore and expects equal maps, covering both what the
// structural copy handles and what makes it fall back.
TEST(StoreCopyTest, EqualsTheCopyThroughJsonText) {
  Json deep = Json::array();
  // Gives 101 nested arrays, past the structural limit of 64.
  for (int i = 0; i < 100; ++i) deep = Json::array({deep});
  const std::pair<const char*, Json> cases[] = {
      {"integer", Json(int64_t{3})},
      {"large unsigned", Json(std::numeric_limits<uint64_t>::max())},
      {"negative zero", Json(-0.0)},
      {"fraction", Json(0.1)},
      {"nested", Json{{"a", Json::array({1, "x", nullptr, true})}, {"b", {{"c", 2.5}}}}},
      {"invalid utf-8", Json(std::string("a\xff" "b"))},
      {"surrogate", Json(std::string("\xed\xa0\x80"))},
      {"not finite", Json(std::numeric_limits<double>::infinity())},
      {"deep", deep},
      {"bytes", Json::binary({1, 2, 3})},
  };
  for (const auto& [name, value] : cases) {
    // Names the case in failure messages, since all cases share the checks below.
    SCOPED_TRACE(name);
    auto s = store::NewStore("data");
    ASSERT_TRUE(s.Set("v", value));
    ASSERT_TRUE(s.Set("plain", 7));
    auto expected = s.CopyStore();
    auto copy = CopyRunStore(s);
    EXPECT_EQ(*copy.GetAll(), *expected.GetAll());
    EXPECT_EQ(copy.Name, "data");
    EXPECT_EQ(copy.UpdatedAt, s.UpdatedAt);
    EXPECT_NE(copy.GetAll().get(), s.GetAll().get());
    // Needed besides the map comparison, in which integer 7 equals 7.0.
    if (auto* v = copy.Find("plain")) EXPECT_TRUE(v->is_number_float());
  }
  auto zero = store::NewStore("meta");
  ASSERT_TRUE(zero.Set("z", -0.0));
  // Comparing values would not do here, as -0.0 equals 0.0; only the sign bit tells them apart.
  EXPECT_FALSE(std::signbit(CopyRunStore(zero).Find("z")->get<double>()));
}

}  // namespace
}  // namespace quelta::engine2
