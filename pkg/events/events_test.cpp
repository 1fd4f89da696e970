/*
 * Checks how events are created, changed through setters and written as JSON. The random id and
 * current time from Create are tested only for shape and difference; the JSON test overwrites them
 * with fixed values so that whole texts can be compared. Several checks rely on the payload map
 * being shared, so a later change to the local map shows in the event as well.
 */
#include "pkg/events/events.h"

#include <gtest/gtest.h>

#include <limits>

namespace quelta::events {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(Events, CreateAndKinds) {
  TEvent sys = Create("server.ready");
  EXPECT_EQ(sys.Kind, "sys");
  EXPECT_TRUE(sys.IsSystemEvent());
  EXPECT_EQ(sys.EventType, "server.ready");
  EXPECT_EQ(sys.Id.size(), 36u);
  EXPECT_NE(sys.Timestamp, Time{});
  EXPECT_NE(Create("x").Id, sys.Id);

  TEvent usr = CreateUser("order.created");
  EXPECT_EQ(usr.Kind, "usr");
  EXPECT_TRUE(usr.IsUserEvent());
  EXPECT_TRUE(CreateSystem("x").IsSystemEvent());

  // Kinds compare by exact letter case, so "USR" is neither a user nor a system event.
  usr.Kind = "USR";
  EXPECT_FALSE(usr.IsUserEvent());
  EXPECT_FALSE(usr.IsSystemEvent());
}

TEST(Events, SettersChainInPlaceAndWrapCopies) {
  auto data = std::make_shared<Json::object_t>();
  TEvent ev = Create("t");
  TEvent& same = ev.SetUser()
                     .SetType("a.b")
                     .SetSource("node", "n1")
                     .SetSourceFlowId("sf")
                     .SetOriginFlowId("of")
                     .SetOriginTriggerId("ot")
                     .SetHandled(true)
                     .SetPersistent(true)
                     .SetData(data);
  // The chain returns the event itself, so the assignments above landed in ev and not in a copy.
  EXPECT_EQ(&same, &ev);
  EXPECT_EQ(ev.Kind, "usr");
  EXPECT_EQ(ev.EventType, "a.b");
  EXPECT_EQ(ev.Source, "node");
  EXPECT_EQ(ev.SourceId, "n1");
  EXPECT_EQ(ev.SourceFlowId, "sf");
  EXPECT_EQ(ev.OriginFlowId, "of");
  EXPECT_EQ(ev.OriginTriggerId, "ot");
  EXPECT_TRUE(ev.Handled && ev.Persistent);
  EXPECT_EQ(ev.SetSystem().Kind, "sys");

  TEvent copy = ev.Wrap();
  copy.SetType("other");
  EXPECT_EQ(ev.EventType, "a.b");
  EXPECT_EQ(copy.Data.get(), data.get());  // the data map is shared, not copied
  (*data)["k"] = 1;
  // The key was added through the local pointer after the copy was made, yet the copy sees it.
  EXPECT_EQ(copy.Data->at("k"), 1);
}

TEST(Events, SetCleanupAtKeepsOnlyFutureTimes) {
  const Time now = std::chrono::system_clock::now();
  TEvent ev = Create("t");
  ev.SetCleanupAt(now + hours(1));
  ASSERT_TRUE(ev.CleanupAt);
  EXPECT_EQ(*ev.CleanupAt, now + hours(1));
  ev.SetCleanupAt(now - seconds(1));
  EXPECT_FALSE(ev.CleanupAt);
  // The first call sets a valid time, so the empty result shows that nullopt clears it rather than
  // leaving it alone.
  ev.SetCleanupAt(now + hours(1)).SetCleanupAt(std::nullopt);
  EXPECT_FALSE(ev.CleanupAt);
}

TEST(Events, JsonForm) {
  TEvent ev = Create("server.ready");
  ev.Id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  ev.Timestamp = utils::ParseTime("2024-03-01T10:15:30Z").value();
  // The expected time text comes from FormatTime, so this test does not fix the time format
  // itself.
  const std::string ts = utils::FormatTime(ev.Timestamp);
  // Empty texts, false flags, the null payload and the missing clean-up time are left out; only
  // the four fields without kOmitEmpty remain.
  EXPECT_EQ(ev.ToJson(), R"({"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","ts":")" + ts +
                             R"(","kind":"sys","type":"server.ready"})");

  auto data = std::make_shared<Json::object_t>();
  (*data)["z"] = 1;
  (*data)["a"] = "<x>";
  ev.SetUser().SetPersistent(true).SetSource("s", "sid").SetHandled(true).SetData(data);
  ev.SetSourceFlowId("sf").SetOriginFlowId("of").SetOriginTriggerId("ot");
  // Assigned directly because SetCleanupAt would clear it: one hour after the fixed timestamp is
  // 11:15:30 UTC on that day in 2024, already past.
  ev.CleanupAt = ev.Timestamp + hours(1);
  const std::string cleanup = utils::FormatTime(*ev.CleanupAt);
  const std::string full = R"({"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","ts":")" + ts + R"(","ts_cleanup":")" +
                           cleanup +
                           R"(","kind":"usr","type":"server.ready","persistent":true,"src":"s","src_id":"sid",)"
                           R"("handled":true,"data":{"a":"\u003cx\u003e","z":1},"sfid":"sf","ofid":"of","otid":"ot"})";
  EXPECT_EQ(ev.ToJson(), full);

  auto back = EventFromJson(full);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->ToJson(), full);
  EXPECT_EQ(ev.ToJsonValue().value()["data"]["z"], 1.0);

  (*data)["bad"] = std::numeric_limits<double>::infinity();
  // Infinity has no JSON form. It reaches ev through the shared map without another SetData call,
  // and the failed encoding gives an empty text.
  EXPECT_EQ(ev.ToJson(), "");
  EXPECT_FALSE(EventFromJson(R"({"ts":"yesterday"})"));
}

}  // namespace
}  // namespace quelta::events
