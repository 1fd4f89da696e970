/*
 * Checks the shared rules directly, without a harness or a node. Prefix cases run through a table
 * of input and expected text, while keys, names and read modes are tried at and just past their
 * limits. Settings are wrapped in a TNodeConfig, so absent and wrongly typed values are covered
 * too.
 */
#include "pkg/nodes/x_store_get/store_rules.h"

#include <gtest/gtest.h>

namespace quelta::nodes::x_store_get {
namespace {

// Turns success into "ok" so that one string column can express both outcomes.
std::string Text(const Result<void>& r) { return r ? "ok" : r.error().message; }

TEST(StoreRulesTest, Prefix) {
  const std::string invalid = R"(invalid prefix (^[a-z0-9_\-\.]{4,40}$))";
  struct Case {
    std::string prefix;
    std::string want;
  } cases[] = {
      {"global", "ok"},
      {"a.b-c_d9", "ok"},
      {std::string(40, 'a'), "ok"},
      {"", "prefix required"},
      {"abc", invalid},
      {"Global", invalid},
      {std::string(41, 'a'), invalid},
      {"glo bal", invalid},
      {"__web", "sorry, this prefix is reserved for internal use: __web"},
      {"__int", "sorry, this prefix is reserved for internal use: __int"},
      {"__qlt", "sorry, this prefix is reserved for internal use: __qlt"},
      {"__flow", "sorry, this prefix is reserved for internal use: __flow"},
      {"__web1", "ok"},  // only the exact names are reserved
      {"__flows", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(CheckPrefix(c.prefix)), c.want) << c.prefix;
  EXPECT_EQ(ReadPrefix(nodespec::TNodeConfig(Json::object())), "global");
  // A number is not a text, so it counts as absent.
  EXPECT_EQ(ReadPrefix(nodespec::TNodeConfig(Json{{"prefix", 5}})), "global");
  EXPECT_EQ(ReadPrefix(nodespec::TNodeConfig(Json{{"prefix", ""}})), "");
}

TEST(StoreRulesTest, KeysAndNames) {
  // 100 characters is the longest valid key; the first bad one below has 101.
  EXPECT_TRUE(IsValidKey(std::string(100, 'K')));
  EXPECT_TRUE(IsValidKey("a-Z_0.9"));
  for (std::string bad : {std::string(101, 'k'), std::string(""), std::string("a b"), std::string("a:b")}) {
    EXPECT_FALSE(IsValidKey(bad)) << bad;
  }
  EXPECT_EQ(Text(CheckDataKey("data_key_ok", "")), "ok");
  EXPECT_EQ(Text(CheckDataKey("data_key_ok", "Ok_1")), "ok");
  EXPECT_EQ(Text(CheckDataKey("data_key_ok", "a-b")), "invalid data_key_ok");
  EXPECT_EQ(Text(CheckDataKey("data_key_value", std::string(101, 'a'))), "invalid data_key_value");
}

TEST(StoreRulesTest, ReadModes) {
  auto mode = [](Json v) { return ParseReadMode(nodespec::TNodeConfig(Json{{"read_mode", v}})); };
  EXPECT_TRUE(mode("cache_then_db")->Persist);
  EXPECT_FALSE(mode("cache_then_db")->NoCache);
  EXPECT_TRUE(mode("only_db")->Persist && mode("only_db")->NoCache);
  EXPECT_FALSE(mode("only_cache")->Persist || mode("only_cache")->NoCache);
  // Modes are compared exactly, so capitals are refused.
  EXPECT_EQ(mode("ONLY_DB").error().message, "invalid read mode");
  EXPECT_EQ(ParseReadMode(nodespec::TNodeConfig(Json::object())).error().message, "invalid read mode");
}

}  // namespace
}  // namespace quelta::nodes::x_store_get
