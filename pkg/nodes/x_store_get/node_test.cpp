/*
 * Drives the get node through NodeHarness with a fake StoreGet that returns a canned answer and
 * notes its arguments. Each scenario builds a harness from a JSON configuration, runs a fresh node
 * on it, then reads what came out on a port and what was recorded in the data store. The tests
 * keep two kinds of failure apart. A failed lookup or a bad key still lets Run succeed and is
 * reported on "error", while a bad configuration or an absent facility makes Run itself fail.
 */
#include "pkg/nodes/x_store_get/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_store_get {
namespace {

using testing::J;
using testing::NodeHarness;

// Holds the arguments of the latest StoreGet call. It is shared by pointer, so the test can still
// read it after the harness has been returned from the helper, and each further call overwrites
// it.
struct GetCall {
  std::string Prefix, Key;
  bool Persist = false, NoCache = false;
};

// A harness whose StoreGet answers `answer` and records its arguments.
NodeHarness Harness(Json config, Result<std::optional<Json>> answer, std::shared_ptr<GetCall> call) {
  NodeHarness h(std::move(config));
  // Both captures are by value because the lambda outlives this function's parameters: the node
  // calls it later, from inside Run.
  h.Engine().StoreGet = [answer, call](const std::string& prefix, const std::string& key, bool persist,
                                       bool noCache) {
    *call = {prefix, key, persist, noCache};
    return answer;
  };
  return h;
}

// Walks through the outcomes of a lookup: an item, a stored null, a miss and a store error. The
// recorder is shared by the blocks, but its contents are checked after the first one only.
TEST(KvGetTest, FoundNotFoundAndFailed) {
  Json base = {{"key", "k1"}, {"read_mode", "only_db"}, {"data_key_ok", "ok"}, {"data_key_value", "val"}};
  auto call = std::make_shared<GetCall>();
  {
    NodeHarness h = Harness(base, std::optional<Json>(J(R"({"a":[1]})")), call);
    NodeStoreGet node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("out"), J(R"({"ok":true,"value":{"a":[1]}})"));
    EXPECT_EQ(h.DataValue("ok"), Json(true));
    EXPECT_EQ(h.DataValue("val"), J(R"({"a":[1]})"));
    // The base configuration has no prefix, so the default reaches the store.
    EXPECT_EQ(call->Prefix, "global");
    EXPECT_EQ(call->Key, "k1");
    // The mode "only_db" sets both flags: persistent items are read and the cache is bypassed.
    EXPECT_TRUE(call->Persist && call->NoCache);
  }
  {
    NodeHarness h = Harness(base, std::optional<Json>(Json()), call);  // a stored null is found
    NodeStoreGet node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("out"), J(R"({"ok":true,"value":null})"));
  }
  Json withDefault = base;
  withDefault["default_json"] = R"({"a": 1})";
  {
    // An empty optional is a miss, unlike the optional above that holds a JSON null. A miss is no
    // error: it leaves on "out" with ok false and the parsed default as its value.
    NodeHarness h = Harness(withDefault, std::optional<Json>(), call);
    NodeStoreGet node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("out"), J(R"({"ok":false,"value":{"a":1}})"));
    EXPECT_EQ(h.DataValue("ok"), Json(false));
    EXPECT_EQ(h.DataValue("val"), J(R"({"a":1})"));
  }
  {
    NodeHarness h = Harness(withDefault, Fail("db down"), call);
    NodeStoreGet node;
    ASSERT_TRUE(h.Run(node));
    // A store error also carries the default value, but on "error" and with the store's message.
    EXPECT_EQ(h.Only("error"), J(R"({"ok":false,"value":{"a":1},"error":"db down"})"));
  }
}

TEST(KvGetTest, BadKeysAreSoftFailures) {
  auto call = std::make_shared<GetCall>();
  // The key is Json rather than a string so that a null can be tried as well; it gives the same
  // text as an empty key.
  struct Case {
    Json key;
    const char* want;
  } cases[] = {
      {"", R"({"ok":false,"value":null,"error":"key required"})"},
      {Json(), R"({"ok":false,"value":null,"error":"key required"})"},
      {std::string(101, 'k'), R"({"ok":false,"value":null,"error":"invalid key"})"},
      {"a:b", R"({"ok":false,"value":null,"error":"invalid key"})"},
  };
  for (const Case& c : cases) {
    // The canned answer is a miss, which would come out on "out", so finding the output on "error"
    // shows that the key check decided the result.
    NodeHarness h = Harness(Json{{"key", c.key}, {"read_mode", "only_cache"}}, std::optional<Json>(), call);
    NodeStoreGet node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only("error"), J(c.want)) << c.key.dump();
  }
  // Emit flags take only booleans; the key in use is emitted even when invalid.
  NodeHarness h = Harness(Json{{"key", "a b"}, {"read_mode", "only_cache"}, {"emit_key", true},
                               {"emit_prefix", "true"}},
                          std::optional<Json>(), call);
  NodeStoreGet node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.Only("error"), J(R"({"ok":false,"value":null,"error":"invalid key","_key":"a b"})"));
}

// Configurations that make Run fail. The last three have no key and still yield their own
// messages, so the configuration is judged before the key. The size in the last case is 5119
// letters plus two quotes, 5121 bytes, one over the limit.
TEST(KvGetTest, NodeFailures) {
  auto call = std::make_shared<GetCall>();
  struct Case {
    Json config;
    const char* want;
  } cases[] = {
      {Json{{"key", "k"}}, "invalid read mode"},
      {Json{{"key", "k"}, {"read_mode", "only_db"}, {"prefix", "__web"}},
       "sorry, this prefix is reserved for internal use: __web"},
      {Json{{"read_mode", "only_db"}, {"data_key_ok", "a b"}}, "invalid data_key_ok"},
      {Json{{"read_mode", "only_db"}, {"default_json", "{"}}, "default JSON is invalid"},
      {Json{{"read_mode", "only_db"}, {"default_json", "\"" + std::string(5119, 'x') + "\""}},
       "default JSON is too large: 5121/5120 bytes"},
  };
  for (const Case& c : cases) {
    NodeHarness h = Harness(c.config, std::optional<Json>(), call);
    NodeStoreGet node;
    auto r = h.Run(node);
    ASSERT_FALSE(r) << c.config.dump();
    EXPECT_EQ(r.error().message, c.want);
    // A failed run must not have emitted anything, not even on "error".
    EXPECT_TRUE(h.Outputs->empty());
  }
  NodeStoreGet node;
  // With 5118 letters and two quotes the text is exactly 5120 bytes, and the limit itself is
  // accepted.
  EXPECT_TRUE(node.CheckConfig(nodespec::TNodeConfig(
      Json{{"read_mode", "only_db"}, {"default_json", "\"" + std::string(5118, 'x') + "\""}})));
  // Built directly, without the Harness helper, so no StoreGet is set; the configuration is valid
  // and the absent facility is what fails.
  NodeHarness h(Json{{"key", "k"}, {"read_mode", "only_db"}});
  auto r = h.Run(node);
  EXPECT_EQ(r.error().message, "engine facility StoreGet is not available");
}

TEST(KvGetTest, Spec) {
  nodespec::NodeSpec s = NodeStoreGet().Spec();
  EXPECT_EQ(s.Identifier, "kv_get--0");
  EXPECT_EQ(s.Attachments.size(), 3u);
  EXPECT_EQ(s.Attachments.at("error").Name, "Error");
  // The description ends in the formatted text of 24 hours, so this also pins how the duration is
  // written.
  EXPECT_EQ(s.Fields.at("read_mode").Description,
            "How to retrieve the store item. Note that for non-persistent store items, the server's maximum cache "
            "lifetime is 24h0m0s");
  EXPECT_EQ(s.Fields.at("read_mode").Options.size(), 3u);
  EXPECT_EQ(s.Fields.at("key").Description.back(), '`');
  EXPECT_EQ(s.Fields.at("data_key_value").Order, 20);
}

}  // namespace
}  // namespace quelta::nodes::x_store_get
