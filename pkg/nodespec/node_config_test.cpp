// The getters of a node's configuration never fail: wrong kinds give the default.

#include "pkg/nodespec/node_config.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/utils/json.h"

namespace quelta::nodespec {
namespace {

// The text must parse, since value() on a failed Result yields no configuration to test.
TNodeConfig Config(std::string_view json) { return TNodeConfig(utils::ReadJson(json).value()); }

TEST(NodeConfig, MissingKeysNullAndNonObjectsGiveDefaults) {
  // Five ways to have no value: a null under the key, a missing key, a root that is null, a root
  // that is an array, and a default-built configuration. The defaults differ from the empty value
  // of their kind ("d", true, 7), so a getter that returned "", false or 0 would fail here.
  for (const TNodeConfig& c : {Config(R"({"k":null})"), Config("{}"), Config("null"), Config("[1]"), TNodeConfig()}) {
    EXPECT_EQ(c.GetStringField("k", "d"), "d");
    EXPECT_TRUE(c.GetBoolField("k", true));
    EXPECT_EQ(c.GetIntField("k", 7), 7);
    EXPECT_EQ(c.GetIntArrayField("k", {1}), std::vector<int64_t>{1});
    EXPECT_EQ(c.GetStringArrayField("k", {"d"}), std::vector<std::string>{"d"});
    EXPECT_EQ(c.GetMapField("k", {{"a", "b"}}).size(), 1u);
  }
}

// A present empty text counts as a value and wins over the default, and the number 1 is not turned
// into the text "1".
TEST(NodeConfig, StringAndBool) {
  TNodeConfig c = Config(R"({"empty":"","s":"x","n":1,"b":false,"bs":"true"})");
  EXPECT_EQ(c.GetStringField("empty", "d"), "");
  EXPECT_EQ(c.GetStringField("s", "d"), "x");
  EXPECT_EQ(c.GetStringField("n", "d"), "d");
  EXPECT_FALSE(c.GetBoolField("b", true));
  EXPECT_TRUE(c.GetBoolField("bs", true));
}

TEST(NodeConfig, IntTruncatesTowardZeroAndRefusesWhatDoesNotFit) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    int64_t want;
  };
  // The default is -1 and no accepted value here truncates to -1, so -1 in the second column means
  // refused. The upper bound must be strict: INT64_MAX is 2^63 - 1, which as a double rounds up to
  // 2^63, so a test with <= would let 2^63 through to an undefined conversion. -2^63 is exact as a
  // double and belongs to the range.
  const Case cases[] = {
      {3.7, 3},
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {int64_t{42}, 42},                             // an integer built in code, unchanged
      {"3", -1},                                     // a text
      {true, -1},                                    // a boolean
      {std::numeric_limits<double>::quiet_NaN(), -1},
      {inf, -1},
      {-inf, -1},
      {9223372036854775808.0, -1},                   // 2^63: just out of range
      {1e300, -1},
      {-9223372036854775808.0, INT64_MIN},           // -2^63: in range
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {uint64_t{18446744073709551615u}, -1},
  };
  for (const Case& c : cases) {
    // Built in code because JSON text cannot carry NaN or infinity.
    TNodeConfig cfg(Json::object({{"k", c.value}}));
    EXPECT_EQ(cfg.GetIntField("k", -1), c.want) << c.value.dump();
  }
}

TEST(NodeConfig, Lists) {
  TNodeConfig c(Json::object({{"ints", Json::array({200, 201.9, "x", -1.5, std::numeric_limits<double>::infinity()})},
                              {"texts", Json::array({"a", 1, "b"})},
                              {"onlyTexts", Json::array({"a"})},
                              {"numbers", Json::array({1, 2})},
                              {"empty", Json::array()},
                              {"notList", "a"}}));
  const std::vector<int64_t> di{9};
  const std::vector<std::string> ds{"d"};
  // Elements are judged one by one: 200 stays, 201.9 becomes 201, "x" is dropped, -1.5 becomes -1
  // and infinity is dropped.
  EXPECT_EQ(c.GetIntArrayField("ints", di), (std::vector<int64_t>{200, 201, -1}));
  // When no element survives, the default takes the place of the whole list; an empty list is
  // treated the same way, so a configuration cannot ask for "no elements" where the default has
  // some.
  EXPECT_EQ(c.GetIntArrayField("onlyTexts", di), di);
  EXPECT_EQ(c.GetIntArrayField("empty", di), di);
  EXPECT_EQ(c.GetStringArrayField("texts", ds), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.GetStringArrayField("numbers", ds), ds);
  EXPECT_EQ(c.GetStringArrayField("empty", ds), ds);
  EXPECT_EQ(c.GetStringArrayField("notList", ds), ds);
}

TEST(NodeConfig, MapKeepsTextEntriesOnly) {
  TNodeConfig c = Config(R"({"m":{"a":"x","n":1,"o":{}},"nums":{"n":1},"empty":{},"list":["a"]})");
  const std::map<std::string, std::string> d{{"d", "d"}};
  // The number and the object are dropped, not converted to text. A map left with no entries, as
  // "nums" is, gives the default just like an empty one.
  EXPECT_EQ(c.GetMapField("m", d), (std::map<std::string, std::string>{{"a", "x"}}));
  EXPECT_EQ(c.GetMapField("nums", d), d);
  EXPECT_EQ(c.GetMapField("empty", d), d);
  EXPECT_EQ(c.GetMapField("list", d), d);
}

}  // namespace
}  // namespace quelta::nodespec
