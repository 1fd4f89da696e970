/*
 * Runs the listing node against a fake StoreKeys that returns a fixed answer and notes the limit
 * it was given. One table covers the output shapes with and without keys_only, and another shows
 * how odd limit values are read. The rest covers failures of the run itself and the node's
 * specification.
 */
#include "pkg/nodes/x_store_keys/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_store_keys {
namespace {

using testing::J;
using testing::NodeHarness;

using Answer = Result<std::optional<std::vector<std::string>>>;

// Of the four arguments only the limit is kept; the prefix and the flags are ignored. The pointer
// lets the test read the limit after the run.
NodeHarness Harness(Json config, Answer answer, std::shared_ptr<int64_t> limit) {
  NodeHarness h(std::move(config));
  h.Engine().StoreKeys = [answer, limit](const std::string&, bool, bool, int64_t l) {
    *limit = l;
    return answer;
  };
  return h;
}

TEST(KvKeysTest, Lists) {
  auto limit = std::make_shared<int64_t>(0);
  std::vector<std::string> keys{"a", "b"};
  // Each answer, a list, no list or an error, appears twice: once in the status object and once
  // with keys_only.
  struct Case {
    Json extra;
    Answer answer;
    const char* port;
    const char* want;
  } cases[] = {
      {Json::object(), Answer(keys), "out", R"({"ok":true,"keys":["a","b"]})"},
      {Json{{"keys_only", true}}, Answer(keys), "out", R"(["a","b"])"},
      {Json::object(), Answer(std::nullopt), "out", R"({"ok":true,"keys":null})"},
      {Json{{"keys_only", true}}, Answer(std::nullopt), "out", "null"},
      {Json::object(), Answer(Fail("db down")), "error", R"({"ok":false,"keys":[],"error":"db down"})"},
      {Json{{"keys_only", true}}, Answer(Fail("db down")), "error", "[]"},
  };
  for (const Case& c : cases) {
    Json config = {{"read_mode", "cache_then_db"}, {"data_key_ok", "ok"}};
    // Lays the extra settings of the case over the common ones.
    config.update(c.extra);
    NodeHarness h = Harness(config, c.answer, limit);
    NodeStoreList node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(h.Only(c.port), J(c.want)) << c.want;
    // The recorded status is expected to be true exactly when the output left on "out".
    EXPECT_EQ(h.DataValue("ok"), Json(std::string(c.port) == "out"));
  }
}

TEST(KvKeysTest, Limit) {
  auto limit = std::make_shared<int64_t>(0);
  // A fraction is cut to 2, while a text and a null both count as absent and give 1000.
  for (auto [value, want] : {std::pair{Json(2.9), 2}, std::pair{Json("5"), 1000}, std::pair{Json(), 1000},
                             std::pair{Json(int64_t{7}), 7}}) {
    NodeHarness h = Harness(Json{{"read_mode", "only_cache"}, {"limit", value}}, Answer(std::nullopt), limit);
    NodeStoreList node;
    ASSERT_TRUE(h.Run(node));
    EXPECT_EQ(*limit, want) << value.dump();
  }
  NodeStoreList node;
  // One below and one above the accepted range, and a negative fraction. CheckConfig is enough
  // here, so no harness is needed.
  for (Json bad : {Json(0), Json(1001), Json(-3.5)}) {
    auto r = node.CheckConfig(nodespec::TNodeConfig(Json{{"read_mode", "only_db"}, {"limit", bad}}));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().message, "limit must be between 1 and 1000");
  }
}

// One node serves all three runs; each is expected to fail before anything is listed.
TEST(KvKeysTest, NodeFailures) {
  auto limit = std::make_shared<int64_t>(0);
  NodeStoreList node;
  NodeHarness noMode = Harness(Json::object(), Answer(std::nullopt), limit);
  EXPECT_EQ(noMode.Run(node).error().message, "invalid read mode");
  NodeHarness reserved = Harness(Json{{"read_mode", "only_db"}, {"prefix", "__int"}}, Answer(std::nullopt), limit);
  EXPECT_EQ(reserved.Run(node).error().message, "sorry, this prefix is reserved for internal use: __int");
  // No StoreKeys is set on this harness, and the configuration is otherwise valid.
  NodeHarness bare(Json{{"read_mode", "only_db"}});
  EXPECT_EQ(bare.Run(node).error().message, "engine facility StoreKeys is not available");
}

TEST(KvKeysTest, Spec) {
  nodespec::NodeSpec s = NodeStoreList().Spec();
  EXPECT_EQ(s.Identifier, "kv_keys--0");
  EXPECT_EQ(s.Fields.at("limit").DefaultValue, Json(1000));
  EXPECT_EQ(s.Fields.at("limit").ValueType, "int");
  // The node works on a whole prefix, so it must not offer a key field.
  EXPECT_EQ(s.Fields.count("key"), 0u);
}

}  // namespace
}  // namespace quelta::nodes::x_store_keys
