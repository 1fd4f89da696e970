/*
 * Runs the path operations over small documents and compares the results as JSON values. The set
 * and delete tables parse a new document for each row, because those operations change it in
 * place. SetJsonPathMeasured is held to SetJsonPath: both get equal documents and must end with
 * the same value or the same error. Error texts are compared word for word, so rewording one means
 * changing it here too.
 */
#include "pkg/utils/json_path.h"

#include <gtest/gtest.h>

#include "pkg/utils/json_test_support.h"

namespace quelta::utils {
namespace {

using testing::J;

TEST(JsonPathTest, ParseSplitsOnUnescapedPeriods) {
  EXPECT_EQ(ParseJsonPath("a.b.0").value(), (std::vector<std::string>{"a", "b", "0"}));
  EXPECT_EQ(ParseJsonPath(R"(a\.b.c)").value(), (std::vector<std::string>{"a.b", "c"}));
  // The first backslash escapes the second, so the period after them still splits; on the next
  // line a backslash with nothing after it stands for itself.
  EXPECT_EQ(ParseJsonPath(R"(a\\.b)").value(), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(ParseJsonPath(R"(a\)").value(), (std::vector<std::string>{"a\\"}));
  EXPECT_EQ(ParseJsonPath("").error().message, "empty path");
  std::string deep = "a";
  // One key plus 10000 more makes 10001, the first count that is refused.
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
      // A JSON null that is found still gives a non-null pointer, which is how the case "n"
      // differs from a missing key.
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
      {R"({"a":[]})", "a.0.b", R"({"a":[{"b":5}]})"},
      {R"({"a":[1,{"x":[7]}]})", "a.1.x.1.y", R"({"a":[1,{"x":[7,{"y":5}]}]})"},
      {R"({"a":[1,2]})", "a.0.b", R"({"a":[{"b":5},2]})"},  // scalar element in the way
      {R"({"<&>":"x"})", "<&>", R"({"<&>":5})"},            // keys written with escapes
      {R"({"z":1})", "\"q\".<", R"({"\"q\"":{"<":5},"z":1})"},
      {R"({"a":{"b":{"c":[1,2,3]}}})", "a.b", R"({"a":{"b":5}})"},  // a large member replaced
      {"true", "a", R"({"a":5})"},                              // a root that is no object
      {"7", "a.b", R"({"a":{"b":5}})"},
  };
  for (const Case& c : cases) {
    Json doc = J(c.doc);
    ASSERT_TRUE(SetJsonPath(doc, c.path, 5.0)) << c.path;
    EXPECT_EQ(doc, J(c.want)) << c.doc << " " << c.path;

    // The measured set changes alike and knows the new text's length.
    Json measured = J(c.doc);
    // The call clears the flag but does not set it, so it has to start as true.
    bool plain = true;
    auto grown = SetJsonPathMeasured(measured, c.path, 5.0, plain);
    ASSERT_TRUE(grown) << c.path;
    EXPECT_EQ(measured, doc) << c.path;
    EXPECT_TRUE(plain);
    // For "{}" and "a.b" the growth is 11: one byte for 5, six for "b" with its colon and braces,
    // four for "a" with its colon. The old 2 bytes plus 11 give the 13 of {"a":{"b":5}}.
    EXPECT_EQ(WriteJson(J(c.doc))->size() + *grown, WriteJson(doc)->size()) << c.doc << " " << c.path;
  }
}

TEST(JsonPathTest, MeasuredSetTellsWhatTheWriterWouldRefuseOrChange) {
  // A value nested so deep that at its place it has no JSON form: refused, the
  // document unchanged; one level less fits.
  Json deep = Json::array();
  Json* cursor = &deep;
  // Starting at 1 counts the outermost array, so the loop ends with 9999 nested arrays. Under
  // "a.b" two objects surround them, 10001 levels in all; under "a" one object makes exactly
  // 10000.
  for (int i = 1; i < kMaxJsonDepth - 1; ++i) {
    cursor->push_back(Json::array());
    cursor = &cursor->back();
  }
  Json doc = J(R"({"a":1})");
  bool plain = true;
  auto refused = SetJsonPathMeasured(doc, "a.b", deep, plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "json: nesting deeper than 10000 levels");
  EXPECT_EQ(doc, J(R"({"a":1})"));
  auto fits = SetJsonPathMeasured(doc, "a", deep, plain);
  ASSERT_TRUE(fits);
  // 7 is the length of {"a":1}, which the refused call left in place.
  EXPECT_EQ(static_cast<int64_t>(WriteJson(doc)->size()), 7 + *fits);

  // What reading the text back would change, in a key or the value, clears plain.
  for (auto [path, value] : {std::pair<const char*, Json>{"k\xff", 1.0}, {"k", Json("\xff")}, {"k", -0.0}}) {
    Json d = Json::object();
    bool p = true;
    ASSERT_TRUE(SetJsonPathMeasured(d, path, value, p));
    EXPECT_FALSE(p) << path;
  }
}

// Index 2 would append to the two-element array, so 3 is the first one refused. The twenty-digit
// key is longer than the 18 characters ArrayIndex accepts, so it fails as a key that is no index
// and not as one out of range.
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
    bool plain = true;
    auto measured = SetJsonPathMeasured(doc, c.path, 5.0, plain);
    ASSERT_FALSE(measured) << c.path;
    EXPECT_EQ(measured.error().message, c.error);
    EXPECT_EQ(doc, J(R"({"a":[1,2]})"));
  }
}

TEST(JsonPathTest, Delete) {
  struct Case {
    const char* path;
    bool removed;
    // nullptr means that the document must still equal the original.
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
    // This asks whether the call succeeded, not whether it removed something: a path that leads
    // nowhere succeeds with false in *r.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.removed) << c.path;
    EXPECT_EQ(doc, J(c.want ? c.want : original)) << c.path;
  }
  Json doc = J(original);
  EXPECT_EQ(DeleteJsonPath(doc, "a..b").error().message, "empty key in path: a..b");
}

}  // namespace
}  // namespace quelta::utils
