/*
 * Tests the schedule node's duration rules, configuration check, spec and whole runs, the runs
 * against a fake CreateScheduleTrigger that keeps each request. A successful run is read from both
 * ends: the request handed over and the envelope emitted on a port. Two kinds of failure are kept
 * apart: a bad configuration makes the run itself fail, while a refusal by the facility lets the
 * run succeed and goes out on "error".
 */
#include "pkg/nodes/x_schedule/node.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/nodes/testing/node_harness.h"
#include "pkg/utils/times.h"

namespace quelta::nodes::x_schedule {
namespace {

using testing::ConfigCase;
using testing::ExpectConfigChecks;
using testing::J;
using testing::NodeHarness;

struct ScheduleHarness : NodeHarness {
  std::shared_ptr<std::vector<nodespec::TScheduleRequest>> requests =
      std::make_shared<std::vector<nodespec::TScheduleRequest>>();
  explicit ScheduleHarness(Json config) : NodeHarness(std::move(config), J(R"({"in":1})")) {
    // The callback holds its own reference to the list instead of capturing this, so it does not
    // depend on the harness's address or lifetime.
    auto r = requests;
    Engine().CreateScheduleTrigger = [r](nodespec::TScheduleRequest req) -> Result<std::string> {
      r->push_back(req);
      return std::string("trigger-1");
    };
  }
};

// The pairs sit close to the limits. 2160h is exactly 90 days and passes, 2161h does not; with a
// 1h delay the expiry must reach 1h5m, so 1h4m fails although it is far above 5 minutes. "0" must
// parse without a unit and then fail as too short, and "-1m" must be refused as negative, not as
// below 10 seconds.
TEST(ScheduleDurationsTest, Rules) {
  struct Case {
    const char* delay;
    const char* expiry;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"10s", "", ""},
      {"2160h", "", ""},
      {"9s", "", "delay must be at least 10 seconds"},
      {"0", "", "delay must be at least 10 seconds"},
      {"-1m", "", "delay cannot be negative"},
      {"2161h", "", "delay cannot be more than 90 days"},
      {"ten", "", "delay is not a valid duration"},
      {"", "5m", ""},
      {"", "4m59s", "expiry must be at least 5 minutes"},
      {"", "-5m", "expiry cannot be negative"},
      {"", "2161h", "expiry cannot be more than 90 days"},
      {"", "x", "expiry is not a valid duration"},
      {"1h", "1h4m", "expiry must be at least 5 minutes greater than delay"},
      {"1h", "1h5m", ""},
      {"9s", "x", "delay must be at least 10 seconds"},  // delay checked first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.delay) + " / " + c.expiry);
    Result<void> r = validateDurations(c.delay, c.expiry);
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

TEST(ScheduleCheckConfigTest, Rules) {
  const Json base = J(R"({"flowId":"f1","name":"n"})");
  // Works on a copy of the valid base, so a case differs from it only in the keys given, and base
  // stays as it was for the next one.
  auto with = [&](Json extra) {
    Json c = base;
    c.update(extra);
    return c;
  };
  const ConfigCase cases[] = {
      {base, ""},
      {J(R"({"name":"n"})"), "target flow is required"},
      {J(R"({"flowId":"f1"})"), "name is required (up to 255 characters)"},
      {with(Json{{"name", std::string(256, 'n')}}), "name is required (up to 255 characters)"},
      {with(Json{{"name", std::string(255, 'n')}}), ""},
      {with(Json{{"desc", std::string(256, 'd')}}), "description is optional (up to 255 characters)"},
      {with(J(R"({"input_json":"[1,2]"})")), ""},  // any JSON value
      {with(J(R"({"delay":"9s"})")), "delay must be at least 10 seconds"},
      {with(J(R"({"event_retention":"later"})")), "trigger event retention is not a valid duration"},
      {with(J(R"({"event_retention":"9m"})")), "trigger event retention must be at least 10 minutes"},
      {with(J(R"({"event_retention":"10m"})")), ""},
  };
  Node node;
  ExpectConfigChecks(node, cases);
  // The text after the prefix is the JSON reader's own, so only the node's part of the message is
  // compared, unlike the fixed messages above.
  Result<void> r = node.CheckConfig(nodespec::TNodeConfig{with(J(R"({"input_json":"{bad"})"))});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("unable to parse input JSON: ")) << r.error().message;
}

TEST(ScheduleRunTest, CreatesTriggerAndReportsIt) {
  ScheduleHarness h(J(R"({"flowId":"f1","name":"later","desc":"d","delay":"1m","expiry":"1h",
                        "input_json":"{\"a\": 1}","event_retention":"15m","disable_ok_events":true,
                        "disable_error_events":"yes"})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.requests->size(), 1u);
  const nodespec::TScheduleRequest& req = h.requests->front();
  EXPECT_EQ(req.FlowId, "f1");
  // The space after the colon must survive, which shows that the text is handed on without being
  // parsed and written out again.
  EXPECT_EQ(req.InputJson, "{\"a\": 1}");  // as configured
  EXPECT_EQ(req.SourceFlowId, "");
  EXPECT_EQ(req.EventRetention, "15m");
  EXPECT_TRUE(req.DisableOkEvents);
  EXPECT_FALSE(req.DisableErrorEvents);  // not a JSON boolean
  ASSERT_TRUE(req.RunAfterTs && req.RunBeforeTs);
  // Both measured from the same now.
  EXPECT_EQ(*req.RunBeforeTs - *req.RunAfterTs, std::chrono::minutes(59));

  Json out = h.Only("out");
  EXPECT_EQ(out.size(), 14u);
  EXPECT_EQ(out["ok"], Json(true));
  EXPECT_EQ(out["trigger_id"], Json("trigger-1"));
  EXPECT_EQ(out["flow_id"], Json("f1"));
  EXPECT_EQ(out["input_json"], Json("{\"a\": 1}"));
  EXPECT_EQ(out["disable_error_events"], Json(false));
  // The envelope's own ts_now is the base, so the test needs neither a clock nor a tolerance: 1m
  // and 1h must come back exactly after the trip through text.
  auto now = utils::ParseTime(out["ts_now"].get<std::string>()).value();
  EXPECT_EQ(utils::ParseTime(out["ts_run_after"].get<std::string>()).value() - now, std::chrono::minutes(1));
  EXPECT_EQ(utils::ParseTime(out["ts_run_before"].get<std::string>()).value() - now, std::chrono::hours(1));
}

TEST(ScheduleRunTest, NoDelayNoExpiryGiveNullTimes) {
  ScheduleHarness h(J(R"({"flowId":"f1","name":"n"})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  Json out = h.Only("out");
  EXPECT_TRUE(out["ts_run_after"].is_null());
  EXPECT_TRUE(out["ts_run_before"].is_null());
  EXPECT_EQ(out["desc"], Json(""));
  // Without a delay the request holds no start time at all, not the current time.
  EXPECT_FALSE(h.requests->front().RunAfterTs);
}

// The run words a missing flow differently from CheckConfig, which says "target flow is required".
// The other two configurations have no name and must still fail on the delay and the retention, so
// the run does not stop at the name rule.
TEST(ScheduleRunTest, ReturnedErrors) {
  struct Case {
    Json config;
    const char* want;
  } cases[] = {
      {J(R"({"name":"n"})"), "no target flow specified"},
      {J(R"({"flowId":"f","delay":"5s"})"), "delay must be at least 10 seconds"},
      {J(R"({"flowId":"f","event_retention":"x"})"), "trigger event retention is not a valid duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScheduleHarness h(c.config);
    Node node;
    Result<void> r = h.Run(node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // These rules must be applied before the facility is called, so that a refused configuration
    // leaves no trigger behind.
    EXPECT_TRUE(h.requests->empty());
  }
  ScheduleHarness badJson(J(R"({"flowId":"f","input_json":"{"})"));
  Node node;
  Result<void> r = badJson.Run(node);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("unable to parse input JSON: "));
}

TEST(ScheduleRunTest, FacilityRefusalIsASoftFailure) {
  NodeHarness h(J(R"({"flowId":"self","name":"n"})"));
  h.Engine().CreateScheduleTrigger = [](nodespec::TScheduleRequest) -> Result<std::string> {
    return Fail("flows scheduling themselves requires a delay of at least 30 seconds");
  };
  Node node;
  // The run succeeds although no trigger was made; the failure shows only in the envelope, whose
  // error is the facility's text behind a prefix added by the node.
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(h.Only("error"),
            (Json{{"ok", false},
                  {"error",
                   "Failed to create schedule trigger: flows scheduling themselves requires a delay of at least 30 "
                   "seconds"}}));
}

TEST(ScheduleSpecTest, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "schedule--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_EQ(spec.Fields.size(), 9u);
  EXPECT_EQ(spec.Fields.at("flowId").UiType, "subflow");
  EXPECT_EQ(spec.Fields.at("expiry").Order, 61);
  EXPECT_TRUE(spec.Fields.at("input_json").SupportsExpression);
  EXPECT_FALSE(spec.Fields.at("delay").SupportsExpression);
  EXPECT_EQ(spec.Fields.at("disable_error_events").Order, 101);
  EXPECT_EQ(spec.Attachments.size(), 3u);
}

}  // namespace
}  // namespace quelta::nodes::x_schedule
