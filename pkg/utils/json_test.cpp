/*
 * Checks the writing, measuring, reading and releasing of Json values, mostly against exact texts.
 * The parts are also held against each other: the measured size must equal the length of the
 * written text, and a normalized value is compared with what reading that text gives. The reader
 * turns numbers into doubles and repairs bad UTF-8, so a value can differ from its own round trip.
 * The reader's two roads are compared by giving them the same text with and without a leading
 * byte-order mark. Writer, measurer and reader share the nesting bound kMaxJsonDepth, which is
 * tested on both sides of the limit.
 */
#include "pkg/utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quelta::utils {
namespace {

// Gives "" when writing fails, so the caller's comparison reports a mismatch too. The error is
// read only on failure, because gtest evaluates the streamed message only then.
std::string Written(const Json& value) {
  auto text = WriteJson(value);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

// Plain digits are used from 0.000001 up to below 1e21: 1e20 is written out in full and 1e21
// becomes 1e+21, while 1e-7 falls below the lower end. 9007199254740993.0 is 2^53 + 1, which no
// double holds, so the literal itself already rounds to ...992.
TEST(WriteJson, NumbersUseShortestFormWithExponentOnlyAtTheEnds) {
  struct Case {
    double number;
    const char* text;
  } cases[] = {
      {1, "1"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1e20, "100000000000000000000"},
      {123456789, "123456789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {3.0, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {-42, "-42"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {-123456789012345.5, "-123456789012345.5"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(Json(c.number)), c.text) << c.number;
}

// The 64-bit limits show that integers must not pass through a double on their way out. The
// largest unsigned value would then end in ...552000 instead of ...551615.
TEST(WriteJson, IntegersAreWrittenAsDigits) {
  EXPECT_EQ(Written(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Written(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Written(Json(42)), "42");
}

TEST(WriteJson, NonFiniteNumbersHaveNoJsonForm) {
  struct Case {
    double number;
    const char* error;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits inside an array inside an object and after a good element, so the error
    // has to travel up through both levels and fail the whole call.
    auto text = WriteJson(Json::object({{"a", Json::array({1, c.number})}}));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.error);
  }
}

TEST(WriteJson, StringEscapes) {
  struct Case {
    // A std::string and not a const char*, because one row holds a NUL byte and would otherwise be
    // cut to nothing. That row passes its length of 3 explicitly.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      // Invalid UTF-8: stray continuation, truncated sequence, overlong, surrogate, above U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xFF", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(Json(c.in)), c.out) << c.in;
}

TEST(WriteJson, ObjectsAreCompactWithKeysInByteOrder) {
  Json v = Json::object();
  // Keys are added out of order on purpose. Byte order puts "B" (0x42) before "a" (0x61), and "a"
  // before the longer "a<". Names are escaped in the same way as string values.
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, "x"});
  v["B"] = Json::object();
  v["\xC3\xA9"] = 2;  // bytes above 0x7f sort after ASCII
  v["a<"] = Json::array();
  EXPECT_EQ(Written(v), "{\"B\":{},\"a\":[true,null,\"x\"],\"a\\u003c\":[],\"b\":1,\"\xC3\xA9\":2}");
}

TEST(WriteJson, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  ASSERT_TRUE(AppendJson(out, Json::array({1.5})));
  EXPECT_EQ(out, "x=[1.5]");
}

TEST(WriteJson, RefusesTooDeepNesting) {
  Json deep = Json::array();
  Json* cursor = &deep;
  // The root array already counts as one level, so kMaxJsonDepth further arrays make the value
  // exactly one level too deep.
  for (int i = 0; i < kMaxJsonDepth; ++i) {
    cursor->push_back(Json::array());
    // The pointer stays valid because each array gets a single element, so no later push_back
    // moves the one pointed to.
    cursor = &cursor->back();
  }
  auto text = WriteJson(deep);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "json: nesting deeper than 10000 levels");
}

TEST(MeasureJson, CountsWhatTheWriterWritesAndNormalizesToWhatReadingBackGives) {
  // "big" is 2^53 + 1, the first integer a double cannot hold, while "top" and "low" are the last
  // ones on either side that still survive. The strings cover escapes that are longer than the
  // bytes they stand for.
  const Json cases[] = {
      Json::object({{"n", 3}, {"big", int64_t{9007199254740993}}, {"u", uint64_t{18446744073709551615u}},
                    {"list", Json::array({1, 2.5, "é", nullptr, true, Json::object()})}}),
      Json::object({{"top", int64_t{9007199254740992}}, {"low", int64_t{-9007199254740992}}}),
      Json::array({0.1, 1e-7, 1e21, -1.25e22, 1e20, 5e-324, 1.0 / 3, Json::array({Json::array({-4})})}),
      Json::object({{"<k&>", "<a href=\"x\">&</a>\n\t\x01"}, {"\xE2\x80\xA8", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}),
      Json::array({"a\x80z", "\xE2\x82", "\xED\xA0\x80"}),
      Json::object({{"k\xff", Json::array()}, {"e", Json::object()}}),
      Json::array({-0.0}),
      Json::binary({1, 2, 3}),
      Json("plain"),
  };
  for (const Json& original : cases) {
    const std::string text = Written(original);
    bool plain = true;
    EXPECT_EQ(MeasureJson(original, plain).value(), static_cast<int64_t>(text.size())) << text;
    // Measured on a copy, since normalizing changes its argument and original is still needed
    // below.
    Json value = original;
    // Starts as false, so the call itself has to set it. The row Json("plain") reads back equal
    // and therefore demands true.
    bool normalizedPlain = false;
    EXPECT_EQ(MeasureJsonNormalizing(value, normalizedPlain).value(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(Written(value), text);  // the value still writes the same text
    auto back = ReadJson(text);
    ASSERT_TRUE(back.has_value());
    // Plain exactly when the changed value is what reading back gives.
    EXPECT_EQ(normalizedPlain, Written(value) == Written(*back) && value == *back) << text;
    if (normalizedPlain) {
      // dump() prints a double 3 as 3.0 and an integer 3 as 3, so equal dumps prove that the
      // number kinds agree. The == above cannot, because it treats 3 and 3.0 as equal.
      EXPECT_TRUE(value.is_structured() ? value.dump() == back->dump() : value.type() == back->type());
    }
    // Without normalizing, only integers beyond 2^53 make the difference.
    if (original.find("big") == original.end()) {
      EXPECT_EQ(plain, normalizedPlain) << text;
    }
  }
  bool plain = true;
  EXPECT_EQ(MeasureJson(Json::array({std::nan("")}), plain).error().message, "json: unsupported value: NaN");
  Json inf = Json::array({std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(MeasureJsonNormalizing(inf, plain).has_value());
}

TEST(MeasureJson, CountsTheContainersAroundTheValueTowardsTheNestingBound) {
  Json deep = Json::array();
  Json* cursor = &deep;
  // Counts from 1 because the root is the first level. The result is 100 nested arrays, whose text
  // is 200 brackets.
  for (int i = 1; i < 100; ++i) {
    cursor->push_back(Json::array());
    cursor = &cursor->back();
  }
  bool plain = true;
  // The last argument is the number of levels already around the value. With kMaxJsonDepth - 100
  // the 100 arrays just reach the bound; with one more outside they pass it.
  EXPECT_EQ(MeasureJson(deep, plain, kMaxJsonDepth - 100).value(), 200);
  EXPECT_EQ(MeasureJson(deep, plain, kMaxJsonDepth - 99).error().message, "json: nesting deeper than 10000 levels");
  EXPECT_TRUE(MeasureJson(Json(1.0), plain, kMaxJsonDepth));  // a scalar opens nothing
}

TEST(ReleaseJson, TakesApartDeepAndWideValues) {
  Json deep = Json::object();
  Json* cursor = &deep;
  for (int i = 1; i < kMaxJsonDepth; ++i) {
    // Arrays and objects take turns, and each carries a value besides the nested child, so
    // releasing meets mixed containers at each depth. With the root, the loop builds exactly
    // kMaxJsonDepth levels.
    Json next = i % 2 ? Json::array({1.0}) : Json::object({{"s", std::string(40, 'x')}});
    if (cursor->is_object()) {
      // The assignment returns a reference to the stored element, so cursor points into the tree
      // and not at next, which has been moved from.
      cursor = &((*cursor)["k"] = std::move(next));
    } else {
      cursor->push_back(std::move(next));
      cursor = &cursor->back();
    }
  }
  Json wide = Json::array();
  for (int i = 0; i < 100000; ++i) wide.push_back(Json::object({{"n", i}, {"name", "item-" + std::to_string(i)}}));
  Json scalar = "text";
  for (Json* v : {&deep, &wide, &scalar}) {
    ReleaseJson(*v);
    // A released value is left as null, the scalar without any children included.
    EXPECT_TRUE(v->is_null());
  }
}

TEST(ReadFirstJson, IgnoresWhatFollowsTheFirstValue) {
  EXPECT_EQ(ReadFirstJson(R"( {"a": [1]} {"b": 2} trailing)").value(), Json::parse(R"({"a": [1.0]})"));
  // Reading stops at the first character that cannot belong to the value, so the 7 is accepted
  // although ReadJson would refuse the text.
  EXPECT_EQ(ReadFirstJson("7x").value(), Json(7.0));
  EXPECT_EQ(ReadFirstJson(R"( {"a": [1], "s": "\u00e9"} )").value(), ReadJson(R"({"a": [1], "s": "\u00e9"})").value());
  // Only what follows the value is ignored. Garbage in front of it, or no value at all, is still
  // an error.
  EXPECT_FALSE(ReadFirstJson("x7"));
  EXPECT_FALSE(ReadFirstJson(""));
}

TEST(ReadJson, EveryNumberBecomesADouble) {
  auto v = ReadJson(R"({"i": 3, "n": -7, "big": 18446744073709551615, "f": 1.5, "list": [0, 2e3]})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  for (const char* key : {"i", "n", "big", "f"}) EXPECT_TRUE(v->at(key).is_number_float()) << key;
  EXPECT_EQ(v->at("i").get<double>(), 3.0);
  EXPECT_EQ(v->at("n").get<double>(), -7.0);
  // 18446744073709551615 is 2^64 - 1 and has no exact double, so it reads as 2^64. The writer then
  // gives the shortest digits that lead back to that double, 18446744073709552000.
  EXPECT_EQ(v->at("big").get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v->at("list")[0].is_number_float());
  EXPECT_EQ(v->at("list")[1].get<double>(), 2000.0);
  EXPECT_EQ(Written(*v), R"({"big":18446744073709552000,"f":1.5,"i":3,"list":[0,2000],"n":-7})");
}

TEST(ReadJson, ReadsAllKindsAndKeepsTheLastDuplicate) {
  auto v = ReadJson(" {\"a\":1,\"a\":2,\"s\":\"\\u00e9\\n\",\"t\":true,\"z\":null,\"o\":{\"x\":[]}} ");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->at("a").get<double>(), 2.0);
  EXPECT_EQ(v->at("s").get<std::string>(), "\xC3\xA9\n");
  EXPECT_TRUE(v->at("t").get<bool>());
  EXPECT_TRUE(v->at("z").is_null());
  EXPECT_TRUE(v->at("o").at("x").is_array());
  auto scalar = ReadJson("\"x\"");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(*scalar, Json("x"));
}

TEST(ReadJson, InvalidUtf8ReadsAsReplacementCharacter) {
  auto v = ReadJson("{\"k\xFF\":\"a\x80\xC3\xA9\xE2\x82\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(Written(*v), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(ReadJson, MalformedInputIsAnError) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "tru", "1 2", "{\"a\":1}x", "'a'", "\xFF", "NaN"}) {
    auto v = ReadJson(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_TRUE(v.error().message.starts_with("invalid JSON: ")) << v.error().message;
    // The JSON library starts its exception texts with "[json.exception", and that prefix must not
    // reach the caller.
    EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos) << v.error().message;
  }
}

// Well-formed texts take a quick road, everything else the general one; both
// must read every text alike. A leading byte-order mark (which the general
// road skips) sends a text down the general road, for comparison.
TEST(ReadJson, BothRoadsReadAlike) {
  const char* texts[] = {
      "0", "-0", "-0.0", "0.5", "-12.5e-3", "1E2", "1e+2", "123456789012345678901234567890", "9007199254740993",
      "18446744073709551615", "-9223372036854775809", "1e308", "1e400", "1e-400", "4.9e-324",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "0x10",
      "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u20AC\\ud83d\\ude00\\u0000\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\x\"", "\"\\u12G4\"", "\"tab\there\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\"", "\"unterminated",
      "true", "false", "null", "tru", "nul", "truex", " \t\r\n true \n", "[]", "{}", "[ ]", "{ }",
      "[1,[2,[3,{}]],{\"a\":[null,true,false]}]", "{\"a\":1,\"a\":{\"b\":2},\"c\":[]}", "{\"a\" : 1 , \"b\":2 }",
      "999999999999999", "-999999999999999", "1000000000000000", "-1234567890123456", "007",
      "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\\u0062\":1,\"ab\":2}", "{\"k\\n\":\"v\\t\",\"k\\n\":\"w\"}",
      "[1,]", "[,1]", "{\"a\":}", "{,}", "{\"a\":1,}", "{1:2}", "[1 2]", "{\"a\" 1}", "[1]]", "{\"a\":1}}",
      "[", "{", "\"a\":1", "[1] x", "//", "[1,/*c*/2]",
  };
  for (const char* text : texts) {
    auto quick = ReadJson(text);
    auto general = ReadJson(std::string("\xEF\xBB\xBF") + text);
    ASSERT_EQ(quick.has_value(), general.has_value()) << text;
    // When both roads refuse a text they agree, and there is no value left to compare.
    if (!quick) continue;
    EXPECT_EQ(*quick, *general) << text;
    // Equality alone would accept an integer against a double, so the types are compared as well.
    EXPECT_EQ(quick->type(), general->type()) << text;
    // -0.0 == 0.0 holds, so a road that lost the sign of "-0" would be noticed only here.
    if (quick->is_number()) EXPECT_EQ(std::signbit(quick->get<double>()), std::signbit(general->get<double>())) << text;
  }
  // Nesting beyond the quick road's depth goes down the general one.
  auto deep = ReadJson(std::string(3000, '[') + std::string(3000, ']'));
  EXPECT_TRUE(deep.has_value());
}

// A NUL byte is not white space: whatever follows the value refuses the
// whole text, on either road (a leading byte-order mark takes the general one).
TEST(ReadJson, AnythingButWhiteSpaceAfterTheValueRefusesTheText) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind the NUL; a const char* would end there and hide what has
  // to be refused. In "\"a\0\"" the NUL lies inside a string, where a raw control character is not
  // allowed either.
  for (const std::string& text : {"123\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1] \0"s, "\0"s, "\"a\0\""s, "{\"a\":1}\0"s}) {
    for (const std::string& prefix : {""s, "\xEF\xBB\xBF"s}) {
      auto v = ReadJson(prefix + text);
      ASSERT_FALSE(v.has_value()) << prefix.size() << " " << Written(*v);
      EXPECT_TRUE(v.error().message.starts_with("invalid JSON: ")) << v.error().message;
    }
  }
}

// A lone surrogate escape (which the scripts' JSON.stringify writes) reads as
// U+FFFD, as invalid UTF-8 does, in strings and in member names alike.
TEST(ReadJson, LoneSurrogateEscapeReadsAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> cases[] = {
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("a\uD83Db")", "a" + fffd + "b"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\\ud83d")", "\\ud83d"},
  };
  for (const auto& [text, want] : cases) {
    for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
      auto v = ReadJson(prefix + text);
      ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message;
      EXPECT_EQ(*v, Json(want)) << text;
    }
  }
  // Mixes both kinds of damage in one text: lone escapes in a name and in a value, and a raw
  // invalid byte directly before one of them.
  auto key = ReadJson("{\"\\udc00k\": [1, \"\xFF\\ud800\"]}");
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(Written(*key), "{\"" + fffd + "k\":[1,\"" + fffd + fffd + "\"]}");
}

TEST(ReadJson, NestingIsBounded) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = ReadJson(nested(kMaxJsonDepth));
  EXPECT_TRUE(ok.has_value()) << ok.error().message;
  // One level too many tests the exact limit. A million levels must end in the same error, where a
  // reader recursing without a bound could run out of stack.
  for (int depth : {kMaxJsonDepth + 1, 1'000'000}) {
    auto v = ReadJson(nested(depth));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "invalid JSON: nesting deeper than 10000 levels");
  }
  // This text is also malformed, since a second brace cannot start a member name. Either reason
  // may be reported, so only the failure is checked.
  auto objects = ReadJson(std::string(20000, '{'));
  ASSERT_FALSE(objects.has_value());
}

}  // namespace
}  // namespace quelta::utils
