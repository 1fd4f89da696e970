/*
 * Tests the wait node's two ways of treating a duration: refusal by CheckConfig and clamping at
 * run time. The run tests use a harness that records what the node emits, and they measure real
 * time, so they do sleep.
 */
#include "pkg/nodes/x_wait/node.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_wait {
namespace {

using namespace std::chrono_literals;
using testing::ConfigCase;
using testing::ExpectConfigChecks;
using testing::J;
using testing::NodeHarness;

// Each case pairs a configuration with the expected message, where an empty message means
// accepted. "5" has no unit and does not parse, whereas "0" and "-1s" do parse and fail only the
// range check.
TEST(WaitTest, CheckConfig) {
  const ConfigCase cases[] = {
      {Json::object(), ""},  // default 1s
      {J(R"({"duration":"50ms"})"), ""},
      {J(R"({"duration":"5s"})"), ""},
      {J(R"({"duration":"1.5s"})"), ""},
      {J(R"({"duration":2})"), ""},  // not text: default
      {J(R"({"duration":""})"), "duration requires a value"},
      {J(R"({"duration":"soon"})"), "invalid duration value"},
      {J(R"({"duration":"5"})"), "invalid duration value"},
      {J(R"({"duration":"10ms"})"), "duration must be between 50ms and 5s"},
      {J(R"({"duration":"6s"})"), "duration must be between 50ms and 5s"},
      {J(R"({"duration":"0"})"), "duration must be between 50ms and 5s"},
      {J(R"({"duration":"-1s"})"), "duration must be between 50ms and 5s"},
  };
  NodeWait node;
  ExpectConfigChecks(node, cases);
}

TEST(WaitTest, RunTimeClampsInsteadOfRefusing) {
  EXPECT_EQ(waitDuration("10ms").value(), 50ms);
  EXPECT_EQ(waitDuration("0").value(), 50ms);
  EXPECT_EQ(waitDuration("-3s").value(), 50ms);
  EXPECT_EQ(waitDuration("6s").value(), 5s);
  EXPECT_EQ(waitDuration("1h").value(), 5s);
  EXPECT_EQ(waitDuration("250ms").value(), 250ms);
  EXPECT_EQ(waitDuration("5s").value(), 5s);
  // Clamping does not rescue a text that fails to parse.
  EXPECT_FALSE(waitDuration(""));
}

TEST(WaitTest, WaitsThenForwardsInput) {
  // 60ms lies above the 50ms minimum, so the configured time itself is measured and not a clamped
  // one.
  NodeHarness h(J(R"({"duration":"60ms"})"), J(R"({"a":1})"));
  NodeWait node;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.Run(node));
  // Only a lower bound is checked, because a sleep may last longer than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(h.Only("out"), J(R"({"a":1})"));
}

TEST(WaitTest, NumberDurationWaitsTheDefaultSecond) {
  // The number 0.1 is not text, so the getter falls back to "1s" and this test takes at least a
  // second.
  NodeHarness h(J(R"({"duration":0.1})"), Json("x"));
  NodeWait node;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.Run(node));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(h.Only("out"), Json("x"));
}

TEST(WaitTest, UnparsableDurationFailsTheNode) {
  for (const char* text : {"", "later"}) {
    NodeHarness h(Json{{"duration", text}}, Json::object());
    NodeWait node;
    Result<void> r = h.Run(node);
    ASSERT_FALSE(r);
    // The empty text gets this message too; "duration requires a value" comes from CheckConfig
    // alone.
    EXPECT_EQ(r.error().message, "invalid duration value");
    EXPECT_TRUE(h.Outputs->empty());
  }
}

TEST(WaitTest, Spec) {
  nodespec::NodeSpec spec = NodeWait().Spec();
  EXPECT_EQ(spec.Identifier, "wait--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb && !spec.Cache);
  EXPECT_EQ(spec.Fields.at("duration").DefaultValue, Json("1s"));
  // SetName with an empty description replaces the preset "default input".
  EXPECT_EQ(spec.Attachments.at("in").Description, "");
}

}  // namespace
}  // namespace quelta::nodes::x_wait
