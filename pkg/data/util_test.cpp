// The direct copy gives exactly what the copy through JSON text gives.

#include "pkg/data/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/utils/utils.h"

namespace quelta::data {
namespace {

Json Nested(int depth) {
  Json v = "leaf";
  for (int i = 0; i < depth; ++i) v = Json::array({v});
  return v;
}

TEST(CopyThroughJson, EqualsTheTextRoad) {
  const std::string badUtf8 = "a\xff" "b\xc0\xaf" "c\xed\xa0\x80";  // stray byte, overlong, surrogate
  const Json cases[] = {
      nullptr,
      true,
      3,
      int64_t{-9007199254740993},        // beyond 2^53: rounds when it becomes a double
      uint64_t{18446744073709551615u},
      0.1,
      -0.0,
      1e300,
      "plain é ✓ 😀",
      badUtf8,
      Json::object({{badUtf8, 1}, {"k", Json::array({1, "x", nullptr})}}),
      Json::binary({0, 1, 2, 255}),
      Json::object({{"bytes", Json::binary({'h', 'i'})}}),
      Nested(63),
      Nested(200),
  };
  for (const Json& v : cases) {
    auto want = utils::DeepCopy(v);
    auto got = CopyThroughJson(v);
    ASSERT_TRUE(want && got) << v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(utils::WriteJson(*got).value(), utils::WriteJson(*want).value());
    EXPECT_EQ(got->type(), want->type());
    if (want->is_number()) EXPECT_EQ(std::signbit(got->get<double>()), std::signbit(want->get<double>()));
    // A value said to be what the text road gives back is given back unchanged.
    for (const Json* x : {&v, static_cast<const Json*>(&*want)}) {
      if (!IsThroughJson(*x)) continue;
      auto again = utils::DeepCopy(*x);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *x);
    }
  }
  EXPECT_FALSE(IsThroughJson(Json::object({{"a", Json::array({1})}})));  // an integer
  EXPECT_TRUE(IsThroughJson(Json::object({{"a", Json::array({1.0, "x", nullptr})}})));
  // Integers come back as doubles, all the way down.
  EXPECT_TRUE(CopyThroughJson(Json::object({{"a", Json::array({1})}}))->at("a")[0].is_number_float());
}

TEST(CopyThroughJson, RefusesWhatHasNoJsonForm) {
  for (double d : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto got = CopyThroughJson(Json::object({{"a", Json::array({1, d})}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, utils::DeepCopy(Json::array({d})).error().message);
  }
}

}  // namespace
}  // namespace quelta::data
