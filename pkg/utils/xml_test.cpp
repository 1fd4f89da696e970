#include "pkg/utils/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace quelta::utils {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(XmlTest, ReadsTheRootElementAsAnObject) {
  struct Case {
    std::string text;
    Json want;
  } cases[] = {
      {"<?xml version=\"1.0\"?><!-- c --><r><a>1</a><b> x \n y </b></r>", {{"a", "1"}, {"b", "x y"}}},
      {"<r id=\"7\"><i>1</i><i>2</i><i>3</i><n><m>z</m></n></r>", {{"id", "7"}, {"i", {"1", "2", "3"}}, {"n", {{"m", "z"}}}}},
      {"<r>only text</r>", Json::object()},
      {"<r a='q&gt;' b=\"&#65;&#x42;&unknown;\"><e/><f></f></r>", {{"a", "q>"}, {"b", "AB&unknown;"}, {"e", ""}, {"f", ""}}},
      // An attribute and a child of one name make a list, attribute first.
      {"<r k=\"a\"><k>b</k></r>", {{"k", {"a", "b"}}}},
      // Text beside children is dropped; comments, CDATA and instructions inside elements.
      {"<r>t<a>1<!-- no --><![CDATA[<2>]]><?pi x?></a></r>", {{"a", "1<2>"}}},
      {"<!DOCTYPE r [<!ENTITY e \"x\">]>\n<r><a>&amp;&lt;&quot;&apos;</a></r>\n<!-- after -->", {{"a", "&<\"'"}}},
      {"<r><a x='1'/></r>", {{"a", {{"x", "1"}}}}},
  };
  for (const auto& c : cases) {
    auto got = ReadXmlObject(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(XmlTest, RefusesMalformedInput) {
  const std::string cases[] = {
      "", "   ", "text", "<r>", "<r><a>1</r>", "<r a=1></r>", "<r a></r>", "<r a=\"1></r>",
      "<r><!-- open</r>", "<r><![CDATA[x</r>", "</r>", "<>", "<r><a'>x</a'></r>", "<r><!ELEMENT x></r>",
  };
  for (const auto& text : cases) {
    auto got = ReadXmlObject(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message.starts_with("invalid XML body: ")) << text << ": " << got.error().message;
  }
}

// The depth is counted while parsing, so neither quotes in names nor quoted "/>" in
// attribute values can hide nesting from it.
TEST(XmlTest, BoundsNestingWhateverHidesIt) {
  const std::string too_deep[] = {
      Repeat("<a>", 100000),
      "<a>" + Repeat("<b>", 100000) + "x",
      Repeat("<a x=\"/>\">", 65),
      Repeat("<a x='\"'>", 65),
      "<r>" + Repeat("<a><!-- ' -->", 100000),
  };
  for (const auto& text : too_deep) {
    auto got = ReadXmlObject(text);
    ASSERT_FALSE(got) << text.substr(0, 40);
    EXPECT_EQ(got.error().message, kXmlTooDeep) << text.substr(0, 40);
  }
  // The attack that crashed the old reader is refused at its first name.
  auto quoted = ReadXmlObject("<a'>" + Repeat("<b>", 100000) + "<c'>x");
  ASSERT_FALSE(quoted);
  EXPECT_TRUE(quoted.error().message.starts_with("invalid XML body: ")) << quoted.error().message;

  const std::string deepest = Repeat("<a>", 64) + "x" + Repeat("</a>", 64);
  auto ok = ReadXmlObject(deepest);
  ASSERT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace quelta::utils
