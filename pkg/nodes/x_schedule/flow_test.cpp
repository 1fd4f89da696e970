// Event and schedule nodes run by the engine against the in-memory host: the
// engine stamps the running flow on what the nodes hand over, and the host's
// refusal of a flow that schedules itself too soon is a soft failure.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"

namespace quelta::nodes::x_schedule {
namespace {

using engine2::testing::Conn;
using engine2::testing::GraphFlow;
using engine2::testing::kFlowA;
using engine2::testing::kFlowB;

flow::TNode node(std::string id, std::string type, Json config) {
  flow::TNode n = engine2::testing::Node(std::move(id), Json::array(), std::move(type));
  n.Config = std::move(config);
  return n;
}

// Runs `f` with the host's facilities; gives the flow output's data.
Json run(engine2::MemoryHost& host, const flow::TFlow& f) {
  auto e = engine2::Create("webhook", "live");
  e->SetFacilities(host.Facilities());
  auto set = e->SetFlow(f, registry::Global());
  EXPECT_TRUE(set) << set.error().message;
  EXPECT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"id", 7}})));
  auto ran = e->Run();
  EXPECT_TRUE(ran) << ran.error().message;
  return e->GetFlowOutput().GetData();
}

TEST(EventScheduleFlowTest, EventCarriesNodeInputAndTheRunningFlow) {
  engine2::MemoryHost host;
  auto f = GraphFlow(kFlowA, {node("ev", "event", Json{{"type", "order.created"}, {"include_node_input", true}})}, {});
  Json out = run(host, f);
  ASSERT_EQ(host.Events.size(), 1u);
  EXPECT_EQ(host.Events[0].EventType, "order.created");
  EXPECT_EQ(host.Events[0].SourceFlowId, kFlowA);
  EXPECT_EQ(out["ok"], Json(true));
  EXPECT_EQ(out["event"]["sfid"], Json(kFlowA));
  EXPECT_EQ(out["event"]["data"], (Json{{"id", 7}}));
}

TEST(EventScheduleFlowTest, ScheduleOtherFlowAndRefusedSelfSchedule) {
  struct Case {
    const char* target;
    const char* delay;
    bool accepted;
  } cases[] = {
      {kFlowB, "", true},
      {kFlowA, "", false},
      {kFlowA, "30s", false},
      {kFlowA, "31s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.delay);
    engine2::MemoryHost host;
    // "error" is left unconnected, so soft failures become a flow output too.
    auto f = GraphFlow(kFlowA, {node("s", "schedule", Json{{"flowId", c.target}, {"name", "later"}, {"delay", c.delay}})},
                       {});
    Json out = run(host, f);
    if (c.accepted) {
      ASSERT_EQ(host.Schedules.size(), 1u);
      EXPECT_EQ(host.Schedules[0].second.SourceFlowId, kFlowA);
      EXPECT_EQ(out["trigger_id"], Json(host.Schedules[0].first));
    } else {
      EXPECT_TRUE(host.Schedules.empty());
      EXPECT_EQ(out, (Json{{"ok", false},
                           {"error",
                            "Failed to create schedule trigger: flows scheduling themselves requires a delay of at "
                            "least 30 seconds"}}));
    }
  }
}

}  // namespace
}  // namespace quelta::nodes::x_schedule
