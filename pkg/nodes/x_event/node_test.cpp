/*
 * Tests the event node from settings to output: CheckConfig judges a config on its own, while Run
 * builds an event, passes it to the engine's CreateEvent and reports on the "out" or "error" port.
 * The run tests look at both ends, the events that the stubbed CreateEvent collected in raised and
 * the JSON the node put out. They tell two failures apart: a soft one, where Run succeeds and an
 * object with ok false leaves through "error", and a hard one, where Run itself returns the error.
 */
#include "pkg/nodes/x_event/node.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/nodes/testing/node_harness.h"
#include "pkg/utils/times.h"

namespace quelta::nodes::x_event {
namespace {

using testing::J;
using testing::NodeHarness;

// A harness whose CreateEvent keeps the events and stamps a source flow id, as
// the engine does.
struct EventHarness : NodeHarness {
  // Held by shared_ptr so that the callback below can own the list too, without capturing this.
  std::shared_ptr<std::vector<events::TEvent>> raised = std::make_shared<std::vector<events::TEvent>>();
  EventHarness(Json config, Json input) : NodeHarness(std::move(config), std::move(input)) {
    auto r = raised;
    // The stamp goes on the callback's own copy, so the node can learn "flow-1" only from the
    // returned event.
    Engine().CreateEvent = [r](events::TEvent e) -> Result<events::TEvent> {
      e.SetSourceFlowId("flow-1");
      r->push_back(e);
      return e;
    };
  }
};

Result<void> check(const Json& config) { return Node().CheckConfig(nodespec::TNodeConfig{config}); }

TEST(EventCheckConfigTest, Rules) {
  // The limits are tested from both sides: 255 characters pass and 256 fail, 14m59s fails and 15m
  // passes, 8760h (365 * 24) passes and 8761h fails.
  struct Case {
    Json config;
    const char* want;
  } cases[] = {
      {J(R"({"type":"order.created"})"), ""},
      {J(R"({"type":"a_b-c"})"), ""},
      {Json{{"type", std::string(255, 'a')}}, ""},
      {Json::object(), "event type is required"},
      {J(R"({"type":"ab"})"), R"(invalid event type (^[a-z0-9_\-.]{3,255}$))"},
      {J(R"({"type":"Order"})"), R"(invalid event type (^[a-z0-9_\-.]{3,255}$))"},
      {J(R"({"type":"a b c"})"), R"(invalid event type (^[a-z0-9_\-.]{3,255}$))"},
      {Json{{"type", std::string(256, 'a')}}, R"(invalid event type (^[a-z0-9_\-.]{3,255}$))"},
      {J(R"({"type":"abc","input_json":"[1]"})"), "input JSON must be an object"},
      {J(R"({"type":"abc","input_json":"{\"a\":1}"})"), ""},
      {J(R"({"type":"abc","retention":"later"})"), "retention is not a valid duration"},
      {J(R"({"type":"abc","retention":"14m59s"})"), "retention must be at least 15 minutes"},
      {J(R"({"type":"abc","retention":"15m"})"), ""},
      {J(R"({"type":"abc","retention":"8760h"})"), ""},
      {J(R"({"type":"abc","retention":"8761h"})"), "retention cannot be more than 365 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    Result<void> r = check(c.config);
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      // Stops the whole test on a wrongly accepted config, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
  }
  Result<void> r = check(J(R"({"type":"abc","input_json":"{nope"})"));
  ASSERT_FALSE(r);
  // Only the prefix is compared, which leaves the parser's own wording free to change.
  EXPECT_TRUE(r.error().message.starts_with("unable to parse input JSON: ")) << r.error().message;
}

TEST(EventRunTest, RaisesUserEventWithConfiguredData) {
  // input_json wins over the node input even when include_node_input is on.
  EventHarness h(J(R"({"type":"order.created","include_node_input":true,"input_json":"{\"id\":7}"})"),
                 J("[1,2]"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.raised->size(), 1u);
  const events::TEvent& e = h.raised->front();
  EXPECT_EQ(e.EventType, "order.created");
  EXPECT_TRUE(e.IsUserEvent());
  EXPECT_TRUE(e.Persistent);  // default
  ASSERT_TRUE(e.Data);
  EXPECT_EQ(Json(*e.Data), J(R"({"id":7})"));
  Json out = h.Only("out");
  EXPECT_EQ(out["ok"], Json(true));
  // contains comes first so that an absent key cannot pass for a null one.
  EXPECT_TRUE(out.contains("error") && out["error"].is_null());
  EXPECT_EQ(out["event"]["type"], Json("order.created"));
  EXPECT_EQ(out["event"]["sfid"], Json("flow-1"));  // the event as the facility gave it back
  EXPECT_EQ(out["event"]["data"], J(R"({"id":7})"));
  EXPECT_FALSE(out["event"].contains("ts_cleanup"));
}

TEST(EventRunTest, NodeInputAsDataRetentionAndPersistence) {
  EventHarness h(J(R"({"type":"abc","include_node_input":true,"persistent":false,"retention":"1h"})"),
                 J(R"({"x":1})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  Json event = h.Only("out")["event"];
  EXPECT_EQ(event["data"], J(R"({"x":1})"));
  // A false persistent is left out of the event's JSON, not written as false.
  EXPECT_FALSE(event.contains("persistent"));
  ASSERT_TRUE(event.contains("ts_cleanup"));
  auto ts = utils::ParseTime(event["ts"].get<std::string>()).value();
  auto cleanup = utils::ParseTime(event["ts_cleanup"].get<std::string>()).value();
  // 1h is 3600 seconds; a difference from 3595 to 3605 passes, so the two stamps need not match to
  // the second.
  EXPECT_NEAR(std::chrono::duration<double>(cleanup - ts).count(), 3600.0, 5.0);
}

TEST(EventRunTest, NoDataWithoutInputJsonOrNodeInput) {
  EventHarness h(J(R"({"type":"abc"})"), J(R"({"x":1})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  ASSERT_EQ(h.raised->size(), 1u);
  // Absent and empty data both count as none; the first test also guards the dereference.
  EXPECT_TRUE(!h.raised->front().Data || h.raised->front().Data->empty());
}

TEST(EventRunTest, SoftFailures) {
  struct Case {
    Json config;
    Json input;
    const char* want;
  } cases[] = {
      {J(R"({"type":"abc","include_node_input":true})"), J("[1]"),
       "event input data (from node) is not a an object"},
      {J(R"({"type":"abc","input_json":"[1]"})"), Json::object(),
       "unable to parse event input JSON: input JSON must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EventHarness h(c.config, c.input);
    Node node;
    ASSERT_TRUE(h.Run(node));
    // Compares the whole object, so an extra key such as event would fail too.
    EXPECT_EQ(h.Only("error"), (Json{{"ok", false}, {"error", c.want}}));
    EXPECT_TRUE(h.raised->empty());
  }

  NodeHarness failing(J(R"({"type":"abc"})"), Json::object());
  // Here the config is fine and the engine refuses; the node puts "Failed to create event: "
  // before the engine's message.
  failing.Engine().CreateEvent = [](events::TEvent) -> Result<events::TEvent> {
    return Fail("Engine does not have an event facility available");
  };
  Node node;
  ASSERT_TRUE(failing.Run(node));
  EXPECT_EQ(failing.Only("error"),
            J(R"({"ok":false,"error":"Failed to create event: Engine does not have an event facility available"})"));
}

TEST(EventRunTest, UnparsableRetentionFailsTheNode) {
  EventHarness h(J(R"({"type":"abc","retention":"soon"})"), Json::object());
  Node node;
  Result<void> r = h.Run(node);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid retention period: ")) << r.error().message;
  // An empty list shows that the retention is parsed before CreateEvent is called.
  EXPECT_TRUE(h.raised->empty());
}

TEST(EventSpecTest, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "event--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb && !spec.Cache);
  EXPECT_EQ(spec.Attachments.at("error").Name, "Error");
  EXPECT_EQ(spec.Attachments.at("error").Description, "Default error");
  // The declared default has to agree with Run, which raises a persistent event when the config
  // leaves the field out.
  EXPECT_EQ(spec.Fields.at("persistent").DefaultValue, Json(true));
  EXPECT_EQ(spec.Fields.at("input_json").Order, 30);
  EXPECT_EQ(spec.Fields.at("input_json").UiType, "json");
}

}  // namespace
}  // namespace quelta::nodes::x_event
