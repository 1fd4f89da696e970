#include "pkg/utils/json_path.h"

#include <gtest/gtest.h>

#include "pkg/utils/json_test_support.h"

namespace quelta::utils {
namespace {

using testing::J;

TEST(JsonPathTest, ParseSplitsOnUnescapedPeriods) {
  EXPECT_EQ(ParseJsonPath("a.b.0").value(), (std::vector<std::string>{"a", "b", "0"}));
  EXPECT_EQ(ParseJsonPath(R"(a\.b.c)").value(), (std::vector<std::string>{"a.b", "c"}));
  EXPECT_EQ(ParseJsonPath(R"(a\\.b)").value(), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(ParseJsonPath(R"(a\)").value(), (std::vector<std::string>{"a\\"}));
  EXPECT_EQ(ParseJsonPath("").error().message, "empty path");
  std::string deep = "a";
  for (int i = 0; i < kMaxJsonDepth; ++i) deep += ".a";
  EXPECT_EQ(ParseJsonPath(deep).error().message, "path has more than 10000 keys");
  for (const char* bad : {".a", "a.", "a..b", "."}) {
    EXPECT_EQ(ParseJsonPath(bad).error().message, std::string("empty key in path: ") + bad) << bad;
  }
}

TEST(JsonPathTest, Get) {
  Json doc = J(R"({"a":{"b":[1,{"c":"x"}]},"a.b":"dotted","n":null,"s":"text"})");
  struct Case {
    const char* path;
    const char* want;  // nullptr: nothing found
  } cases[] = {
      {"a.b", "[1,{\"c\":\"x\"}]"},
      {"a.b.0", "1"},
      {"a.b.1.c", "\"x\""},
      {R"(a\.b)", "\"dotted\""},
      {"n", "null"},
      {"a.x", nullptr},
      {"a.b.2", nullptr},
      {"a.b.-1", nullptr},
      {"a.b.c", nullptr},   // a key on an array
      {"s.0", nullptr},     // a key on a text
      {"a..b", nullptr},    // malformed
  };
  for (const Case& c : cases) {
    const Json* got = GetJsonPath(doc, c.path);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, J(c.want)) << c.path;
    }
  }
}

TEST(JsonPathTest, Set) {
  struct Case {
    const char* doc;
    const char* path;
    const char* want;
  } cases[] = {
      {"{}", "a.b", R"({"a":{"b":5}})"},
      {R"({"a":{"c":1}})", "a.b", R"({"a":{"b":5,"c":1}})"},
      {R"({"a":1})", "a", R"({"a":5})"},
      {R"({"a":1})", "a.b", R"({"a":{"b":5}})"},          // scalar in the way
      {R"({"a":null})", "a.b.c", R"({"a":{"b":{"c":5}}})"},
      {R"({"a":[1,2]})", "a.1", R"({"a":[1,5]})"},
      {R"({"a":[1,2]})", "a.2", R"({"a":[1,2,5]})"},        // the length appends
      {R"({"a":[{"x":1}]})", "a.0.y", R"({"a":[{"x":1,"y":5}]})"},
      {R"({})", R"(k\.l)", R"({"k.l":5})"},
      {R"({})", "a.0", R"({"a":{"0":5}})"},                  // missing parts are objects
  };
  for (const Case& c : cases) {
    Json doc = J(c.doc);
    ASSERT_TRUE(SetJsonPath(doc, c.path, 5.0)) << c.path;
    EXPECT_EQ(doc, J(c.want)) << c.doc << " " << c.path;
  }
}

TEST(JsonPathTest, SetRefusalsLeaveTheValueAsItWas) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"", "empty path"},
      {"a..b", "empty key in path: a..b"},
      {"a.x", "cannot use key \"x\" on an array"},
      {"a.3", "array index 3 out of range"},
      {"a.99999999999999999999", "cannot use key \"99999999999999999999\" on an array"},
  };
  for (const Case& c : cases) {
    Json doc = J(R"({"a":[1,2]})");
    auto r = SetJsonPath(doc, c.path, 5.0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(doc, J(R"({"a":[1,2]})"));
  }
}

TEST(JsonPathTest, Delete) {
  struct Case {
    const char* path;
    bool removed;
    const char* want;
  } cases[] = {
      {"a", true, R"({"b":{"c":2,"d":3},"l":[1,2,3]})"},
      {"b.c", true, R"({"a":1,"b":{"d":3},"l":[1,2,3]})"},
      {"l.1", true, R"({"a":1,"b":{"c":2,"d":3},"l":[1,3]})"},
      {"x", false, nullptr},
      {"x.y.z", false, nullptr},
      {"l.7", false, nullptr},
      {"a.b", false, nullptr},
  };
  const char* original = R"({"a":1,"b":{"c":2,"d":3},"l":[1,2,3]})";
  for (const Case& c : cases) {
    Json doc = J(original);
    auto r = DeleteJsonPath(doc, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.removed) << c.path;
    EXPECT_EQ(doc, J(c.want ? c.want : original)) << c.path;
  }
  Json doc = J(original);
  EXPECT_EQ(DeleteJsonPath(doc, "a..b").error().message, "empty key in path: a..b");
}

}  // namespace
}  // namespace quelta::utils
