/*
 * Tests the JSON copies, header joining, UTF-8 checking and path lookup. The JSON cases pin down
 * what the trip through text changes as well as what it keeps, and the path cases work on real
 * files in a temporary directory.
 */
#include "pkg/utils/utils.h"
#include "pkg/utils/utf8.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quelta::utils {
namespace {

TEST(DeepCopy, MapComesBackWithDoublesAndSharesNothing) {
  Json::object_t source{{"n", 3}, {"nested", Json::object({{"list", Json::array({1, "x"})}})}, {"z", nullptr}};
  auto copy = DeepCopy(source);
  ASSERT_TRUE(copy.has_value()) << copy.error().message;
  EXPECT_TRUE(source.at("n").is_number_integer());
  EXPECT_TRUE(copy->at("n").is_number_float());
  EXPECT_EQ(copy->at("n").get<double>(), 3.0);
  EXPECT_TRUE(copy->at("nested")["list"][0].is_number_float());
  EXPECT_TRUE(copy->at("z").is_null());

  (*copy)["nested"]["list"].push_back(true);
  (*copy)["n"] = "changed";
  // The copy was changed at both levels just above; the source keeping its two list items and its
  // 3 shows that nested values are not shared either.
  EXPECT_EQ(source.at("nested")["list"].size(), 2u);
  EXPECT_EQ(source.at("n"), Json(3));
}

TEST(DeepCopy, ValuesOfEveryKind) {
  for (const Json& v : {Json(nullptr), Json(true), Json("t<"), Json(2.5), Json::array(), Json::object()}) {
    auto copy = DeepCopy(v);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, v);
  }
  // This is 2^53 + 1, the first positive integer a double cannot hold; it comes back as 2^53.
  auto big = DeepCopy(Json(9007199254740993LL));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->get<double>(), 9007199254740992.0);
  auto bytes = DeepCopy(Json::binary({'h', 'i'}));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Json("aGk="));
}

TEST(DeepCopy, ValuesWithoutJsonFormFail) {
  auto copy = DeepCopy(Json::object_t{{"bad", std::nan("")}});
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message, "json: unsupported value: NaN");
  // The value with no JSON form sits inside an array, so the failure has to travel up from a
  // nested element.
  EXPECT_FALSE(DeepCopy(Json::array({INFINITY})).has_value());
  EXPECT_FALSE(IsJsonSerializable(Json::array({INFINITY})));
  EXPECT_TRUE(IsJsonSerializable(Json::object({{"a", 1}})));
}

TEST(IsObjectData, OnlyObjects) {
  EXPECT_TRUE(IsObjectData(Json::object()));
  for (const Json& v : {Json(nullptr), Json::array(), Json("{}"), Json(1)}) EXPECT_FALSE(IsObjectData(v));
}

TEST(FlattenRequestHeaders, JoinsValuesWithSemicolons) {
  std::map<std::string, std::vector<std::string>> headers{
      {"X-Multi", {"a", "b"}}, {"content-type", {"text/plain"}}, {"X-None", {}}, {"X-Three", {"1", "", "3"}}};
  auto flat = FlattenRequestHeaders(headers);
  EXPECT_EQ(flat, (std::map<std::string, std::string>{
                      {"X-Multi", "a; b"}, {"content-type", "text/plain"}, {"X-None", ""}, {"X-Three", "1; ; 3"}}));
  EXPECT_EQ(headers.at("X-Multi").size(), 2u);
}

TEST(IsValidUtf8, AcceptsExactlyWellFormedText) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("ascii é ✓ \xf4\x8f\xbf\xbf"));  // U+10FFFF
  // In order: a lone continuation byte, overlong forms of two and three bytes, a surrogate half, a
  // code point above U+10FFFF, and a sequence cut short.
  for (std::string_view bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

TEST(PathExists, FoundMissingAndUnreadable) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("quelta-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";

  EXPECT_EQ(PathExists(dir.string()), Result<bool>(true));
  EXPECT_EQ(PathExists((dir / "file").string()), Result<bool>(true));
  EXPECT_EQ(PathExists((dir / "missing").string()), Result<bool>(false));
  // stat reports an empty path as ENOENT, so it counts as missing and not as an error.
  EXPECT_EQ(PathExists(""), Result<bool>(false));

  // A regular file in the middle of the path gives ENOTDIR, which must be reported as an error and
  // not as a missing file.
  auto under_file = PathExists((dir / "file" / "x").string());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message, "stat " + (dir / "file" / "x").string() + ": Not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quelta::utils
