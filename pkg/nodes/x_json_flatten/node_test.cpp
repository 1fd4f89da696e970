/*
 * Runs the flatten node through a harness and compares what it sends on "out", then checks the
 * messages of CheckConfig and the node's spec. The Flatten helper builds a fresh harness and node
 * for each call, so no state passes from one expectation to the next.
 */
#include "pkg/nodes/x_json_flatten/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_json_flatten {
namespace {

using testing::J;
using testing::NodeHarness;

Json Flatten(Json config, const char* input) {
  NodeHarness h(std::move(config), J(input));
  Node node;
  EXPECT_TRUE(h.Run(node));
  return h.Only("out");
}

TEST(JsonFlattenNodeTest, Flattens) {
  const char* in = R"({"a":{"b":1,"c":[true,null]},"d":"x"})";
  EXPECT_EQ(Flatten(Json::object(), in), J(R"({"a.b":1,"a.c.0":true,"a.c.1":null,"d":"x"})"));
  // An empty separator falls back to "." and a prefix that is not a string reads as empty, so this
  // configuration must match the default one.
  EXPECT_EQ(Flatten(Json{{"separator", ""}, {"prefix", 3}}, in), Flatten(Json::object(), in));
  // "a" and "b" joined by "__" give "a__b", and the prefix goes in front as it is, with no
  // separator after it: "p_a__b".
  EXPECT_EQ(Flatten(Json{{"separator", "__"}, {"prefix", "p_"}}, in).count("p_a__b"), 1u);
  // Empty containers hold no leaf value to name, so they leave no key behind.
  EXPECT_EQ(Flatten(Json::object(), R"({"a":{},"b":[]})"), Json::object());
  EXPECT_EQ(Flatten(Json::object(), "[{\"a\":1}]"), J("[{\"a\":1}]"));  // no object: forwarded
}

TEST(JsonFlattenNodeTest, CheckConfig) {
  struct Case {
    Json config;
    const char* want;
  } cases[] = {
      {Json::object(), "ok"},
      {Json{{"separator", "."}}, "ok"},
      {Json{{"separator", "-"}}, "ok"},
      {Json{{"separator", "_"}}, "ok"},
      {Json{{"separator", "/"}}, "ok"},
      {Json{{"separator", "\\"}}, "ok"},
      {Json{{"separator", "._-/\\"}}, "ok"},
      {Json{{"separator", "......"}}, "invalid separator value"},
      {Json{{"separator", "a"}}, "invalid separator value"},
      {Json{{"separator", ". "}}, "invalid separator value"},
      {Json{{"prefix", std::string(30, 'p')}}, "ok"},
      {Json{{"prefix", std::string(31, 'p')}}, "prefix length must not exceed 30 characters"},
      {Json{{"prefix", "a b"}}, "prefix may not contain spaces"},
  };
  Node node;
  for (const Case& c : cases) {
    auto r = node.CheckConfig(nodespec::TNodeConfig(c.config));
    // A passing check maps to "ok", so one comparison covers the rows that pass and the rows that
    // must fail with an exact message.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.config.dump();
  }
}

TEST(JsonFlattenNodeTest, Spec) {
  nodespec::NodeSpec s = Node().Spec();
  EXPECT_EQ(s.Identifier, "json_flatten--0");
  EXPECT_EQ(s.Fields.at("separator").DefaultValue, Json("."));
  EXPECT_EQ(s.Fields.at("prefix").Order, 10);
  EXPECT_EQ(s.Attachments.size(), 2u);
}

}  // namespace
}  // namespace quelta::nodes::x_json_flatten
