/*
 * Runs a NodeStoreSet inside a NodeHarness whose StoreSet facility is replaced by a lambda that
 * notes what it was asked to write. Configuration and node input go in through the harness. The
 * tests then compare the emitted "out" or "error" item, the recorded write and the values left
 * under the data keys. The ttl rules and the largest accepted input_json are tested by calling
 * CheckConfig directly, without a run.
 */
#include "pkg/nodes/x_store_set/node.h"

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_store_set {
namespace {

using testing::J;
using testing::NodeHarness;

// Record of the last StoreSet call plus a running count. Count stays 0 until the facility is
// reached, which is how a test proves that nothing was written. The fields are filled by position
// in Harness, and Prefix, Key and Value are all strings, so reordering them would still compile
// but mix up the values.
struct SetCall {
  int Count = 0;
  std::string Prefix, Key, Value;
  bool Persist = false;
  std::optional<utils::TimePoint> Expiry;
};

// Builds a harness with the node input {"in":1} and a StoreSet that gives the chosen answer. The
// default answer is an empty Result, which means success.
NodeHarness Harness(Json config, std::shared_ptr<SetCall> call, Result<void> answer = {}) {
  NodeHarness h(std::move(config), J(R"({"in":1})"));
  // The lambda holds its own copy of the shared pointer, so the caller's record is the one updated
  // after the harness is returned. The new Count is computed from the old record before the
  // assignment replaces it.
  h.Engine().StoreSet = [call, answer](const std::string& prefix, const std::string& key, bool persist,
                                       std::optional<utils::TimePoint> expiry, const std::string& value) {
    *call = {call->Count + 1, prefix, key, value, persist, expiry};
    return answer;
  };
  return h;
}

// Covers a successful write with the optional outputs switched on. No prefix is configured, so the
// "_prefix" in the output shows the default, "global".
TEST(KvSetTest, WritesAndRecords) {
  auto call = std::make_shared<SetCall>();
  NodeHarness h = Harness(Json{{"key", "k"}, {"input_json", R"({"b": 42})"}, {"ttl", "1h"}, {"data_key_ok", "ok"},
                               {"data_key_value", "val"}, {"emit_key", true}, {"emit_prefix", true}},
                          call);
  NodeStoreSet node;
  // Taken before the run, so the expiry computed during it cannot be earlier than this time plus
  // the ttl of one hour.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.Only("out"), J(R"({"ok":true,"value":{"b":42},"_key":"k","_prefix":"global"})"));
  EXPECT_EQ(call->Count, 1);
  // The stored value is the configured text as written, with its space after the colon, while
  // "out" and the data key hold parsed JSON.
  EXPECT_EQ(call->Value, R"({"b": 42})");
  EXPECT_TRUE(call->Persist);  // no boolean under "persist": persisted
  ASSERT_TRUE(call->Expiry);
  EXPECT_GE(*call->Expiry, before + std::chrono::hours(1));
  EXPECT_EQ(h.DataValue("ok"), Json(true));
  EXPECT_EQ(h.DataValue("val"), J(R"({"b":42})"));
}

// With input_node set, the node input is what gets stored. Without a ttl the facility receives no
// expiry at all, rather than a zero one.
TEST(KvSetTest, InputFromNodeAndMemoryOnly) {
  auto call = std::make_shared<SetCall>();
  NodeHarness h = Harness(Json{{"key", "k"}, {"input_node", true}, {"persist", false}}, call);
  NodeStoreSet node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.Only("out"), J(R"({"ok":true,"value":{"in":1}})"));
  EXPECT_EQ(call->Value, R"({"in":1})");
  EXPECT_FALSE(call->Persist);
  EXPECT_FALSE(call->Expiry);
}

// Each case must be refused before StoreSet is called, yet the run itself succeeds, because the
// refusal is emitted as an item on "error".
TEST(KvSetTest, SoftFailures) {
  // 5119 letters plus two quotes make 5121, one byte over the limit of 5120. The same text serves
  // as input_json and as raw node input, which have different messages.
  std::string big = "\"" + std::string(5119, 'x') + "\"";  // 5121 bytes
  struct Case {
    Json config;
    std::string input;  // raw node input, empty for the default
    const char* want;
  } cases[] = {
      {Json{{"input_json", "1"}}, "", "key required"},
      {Json{{"key", "k"}, {"prefix", ""}, {"input_json", "1"}}, "", "prefix required"},
      {Json{{"key", "k"}, {"prefix", "__flow"}, {"input_json", "1"}}, "",
       "sorry, this prefix is reserved for internal use: __flow"},
      {Json{{"key", "k"}, {"input_json", "1"}, {"data_key_ok", "x y"}}, "", "invalid data_key_ok"},
      {Json{{"key", "k"}}, "", "either 'Input from node' or 'Input JSON' is required"},
      {Json{{"key", "k"}, {"input_node", true}, {"input_json", "1"}}, "",
       "cannot use both 'Input from node' and 'Input JSON'"},
      {Json{{"key", "k"}, {"input_json", "{"}}, "", "input JSON is invalid"},
      {Json{{"key", "k"}, {"input_json", big}}, "", "input JSON is too large: 5121/5120 bytes"},
      {Json{{"key", "k"}, {"input_node", true}}, big, "input too large: 5121/5120 bytes"},
      {Json{{"key", "k:1"}, {"input_json", "1"}}, "", "invalid key"},
      {Json{{"key", std::string(101, 'k')}, {"input_json", "1"}}, "", "invalid key"},
  };
  // A new record and harness for each case keep the zero count meaningful for that case alone.
  for (const Case& c : cases) {
    auto call = std::make_shared<SetCall>();
    NodeHarness h = Harness(c.config, call);
    if (!c.input.empty()) h.SetInputText(c.input);
    NodeStoreSet node;
    ASSERT_TRUE(h.Run(node)) << c.want;
    Json want = {{"ok", false}, {"value", nullptr}, {"error", c.want}};
    EXPECT_EQ(h.Only("error"), want);
    EXPECT_EQ(call->Count, 0) << c.want;
  }
  // The starting values are recorded before the check, even under refused names.
  auto call = std::make_shared<SetCall>();
  // Neither input source is configured, so the check refuses this run. The data keys must still
  // hold false and null.
  NodeHarness h = Harness(Json{{"key", "k"}, {"data_key_ok", "ok"}, {"data_key_value", "val"}}, call);
  NodeStoreSet node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.DataValue("ok"), Json(false));
  EXPECT_EQ(h.DataValue("val"), Json());
}

TEST(KvSetTest, FacilityErrorsAndAbsence) {
  auto call = std::make_shared<SetCall>();
  // Here the configuration is good and the facility itself refuses. Its message reaches the
  // "error" item behind "set failed: ", and data_key_ok ends as false.
  NodeHarness h = Harness(Json{{"key", "k"}, {"input_json", "1"}, {"data_key_ok", "ok"}}, call, Fail("invalid flow ID"));
  NodeStoreSet node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.Only("error"), J(R"({"ok":false,"value":null,"error":"set failed: invalid flow ID"})"));
  EXPECT_EQ(h.DataValue("ok"), Json(false));
  // This harness has no StoreSet installed, so the run returns an error instead of emitting an
  // item.
  NodeHarness bare(Json{{"key", "k"}, {"input_json", "1"}});
  EXPECT_EQ(bare.Run(node).error().message, "engine facility StoreSet is not available");
}

// Both bounds are inclusive: 1s and 24h pass, 999ms and 25h do not. Zero counts as too short, not
// as "no expiry", and a negative ttl gets its own message rather than the one about the minimum.
TEST(KvSetTest, TtlRules) {
  struct Case {
    const char* ttl;
    const char* want;
  } cases[] = {
      {"1s", "ok"},
      {"24h", "ok"},
      {"999ms", "ttl must be at least 1 second"},
      {"0s", "ttl must be at least 1 second"},
      {"-5s", "ttl cannot be negative"},
      {"25h", "ttl cannot exceed 24h0m0s"},
      {"soon", "tts is not a valid duration"},
  };
  NodeStoreSet node;
  for (const Case& c : cases) {
    auto r = node.CheckConfig(nodespec::TNodeConfig(Json{{"key", "k"}, {"input_json", "1"}, {"ttl", c.ttl}}));
    // Success is mapped to "ok" so that one comparison covers accepted and refused values.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.ttl;
  }
  // The largest accepted text: 5118 letters plus two quotes are exactly 5120 bytes.
  EXPECT_TRUE(node.CheckConfig(
      nodespec::TNodeConfig(Json{{"key", "k"}, {"input_json", "\"" + std::string(5118, 'x') + "\""}})));
}

// Pins parts of the spec that other code can refer to, such as the identifier, which joins the
// type and "0" with two hyphens.
TEST(KvSetTest, Spec) {
  nodespec::NodeSpec s = NodeStoreSet().Spec();
  EXPECT_EQ(s.Identifier, "kv_set--0");
  EXPECT_EQ(s.Fields.at("persist").Description,
            "Persist items are stored in the database. Non-persistent items are cached in memory for up to 24h0m0s");
  EXPECT_EQ(s.Fields.at("persist").DefaultValue, Json(false));
  EXPECT_EQ(s.Fields.at("ttl").Order, 4);
  EXPECT_EQ(s.Fields.at("input_json").UiType, "json");
}

}  // namespace
}  // namespace quelta::nodes::x_store_set
