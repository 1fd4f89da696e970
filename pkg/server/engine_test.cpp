/*
 * Checks the facilities a server lends to engine runs, by calling them directly and by running
 * small flows that use them, against a test database. Tests build the server with Make, or with
 * Started where queued events or scheduled jobs must be processed, then compare what a facility
 * returns with table rows or with the caches and queues reached through Parts. The cache tests
 * change rows with plain SQL, which leaves cached entries standing, and then drop those entries
 * through StoreCacheWrites, so the order of load, change, drop and read matters. Expiry and
 * schedule times come from the fixture's clock, so no test waits for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/db/record.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/db/schema_variables.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/server/test_server.h"

namespace quelta::server {
namespace {

using namespace std::chrono_literals;
using testing::kFlowA;
using testing::kFlowB;

class EngineFacilitiesTest : public testing::ServerTest {};

TEST_F(EngineFacilitiesTest, FlowDefinitionsByRunMode) {
  Server& s = Make();
  InsertFlow(kFlowA, "saved only");
  // The saved and active definitions of flow B get different names, so the name that comes back
  // tells which of the two was read. Flow A has no active definition at all.
  InsertFlow(kFlowB, "saved", true, "active");

  struct Case {
    const char* mode;
    const char* id;
    const char* name;   // expected name, or empty when an error is expected
    const char* error;  // expected error
  };
  // Flow A in "live" mode must fail rather than fall back to its saved definition. The last case
  // uses an existing flow, so its error can only come from the unknown mode.
  for (const Case& c : {Case{"live", kFlowA, "", "not found"},
                        Case{"test", kFlowA, "saved only", ""},
                        Case{"live", kFlowB, "active", ""},
                        Case{"test", kFlowB, "saved", ""},
                        Case{"test", "6f1c2a3e-0000-4f5a-9c6e-7d8f9a0b1c2d", "", "not found"},
                        Case{"other", kFlowB, "", "cannot retrieve flow definition for run mode: other"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.id);
    auto def = s.EngineGetFlowDef(c.mode, c.id);
    // The prepared look-up follows the same rules.
    auto prepared = s.GetEngine2Facilities().GetPreparedFlowDef(c.mode, c.id);
    if (*c.error) {
      ASSERT_FALSE(def);
      EXPECT_EQ(def.error().message, c.error);
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().message, c.error);
    } else {
      ASSERT_TRUE(def) << def.error().message;
      EXPECT_EQ(def->Name, c.name);
      EXPECT_EQ(def->Id, c.id);
      ASSERT_TRUE(prepared) << prepared.error().message;
      // These definitions have no nodes: the mode comes with the validation failure.
      EXPECT_EQ(prepared->Mode, "task");
      // Two results are nested here: the outer one says the definition was found, the inner one
      // says whether it could be prepared. A flow that exists but is invalid therefore fails only
      // in the inner one, and the caller still learns its mode.
      ASSERT_FALSE(prepared->Prepared);
      EXPECT_EQ(prepared->Prepared.error().message, "flow validation failed: [Flows require at least 1 node]");
    }
  }
  // The facility is the same look-up.
  auto viaFacility = s.GetEngine2Facilities().GetFlowDef("live", kFlowB);
  ASSERT_TRUE(viaFacility);
  EXPECT_EQ(viaFacility->Name, "active");
}

// Runs the same parent in both modes and reads from its output which definition of the child was
// executed.
TEST_F(EngineFacilitiesTest, SubflowsOfALiveRunUseTheActiveDefinition) {
  engine2::testing::TestNodeTypes types;
  Server& s = Make();
  InsertFlow(kFlowB, "child", true);
  // The two versions of the child share their id, level and node and differ only in the emitted
  // "which" value, so the parent's output identifies the version that ran.
  auto child = [](const char* which) {
    auto f = engine2::testing::TaskFlow(kFlowB, {engine2::testing::Level("l1", 1)},
                                        {engine2::testing::TaskNode("c1", "l1", 1,
                                                                    Json::array({Json{{"emit", "out"},
                                                                                      {"data", {{"which", which}}}}}))});
    return flow::ToJson(f);
  };
  // Saved and active definitions live in separate tables, so each is overwritten on its own. This
  // comes before the first look-up of the child; a definition cached earlier would hide the
  // change.
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = $1 WHERE id = $2", {child("saved"), kFlowB}));
  ASSERT_TRUE(pool->Exec("UPDATE flow_active SET definition = $1 WHERE flow_id = $2", {child("active"), kFlowB}));

  Json call{{"subflow", kFlowB}};
  // The parent is handed straight to the engine, so it needs no row. It calls the child twice
  // within one node, which makes the second call take the prepared form again after the first has
  // used it.
  auto parent = engine2::testing::TaskFlow(kFlowA, {engine2::testing::Level("l1", 1)},
                                           {engine2::testing::TaskNode("p1", "l1", 1, Json::array({call, call}))});
  for (const char* mode : {"live", "test"}) {
    SCOPED_TRACE(mode);
    auto e = engine2::Create("webhook", mode);
    e->SetFacilities(s.GetEngine2Facilities());
    ASSERT_TRUE(e->SetFlow(parent, registry::Global()));
    auto ran = e->Run();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"which", std::string(mode) == "live" ? "active" : "saved"}}));
  }
  // The subflow facility hands out the cached definition's one prepared form.
  auto prepared = s.GetEngine2Facilities().GetPreparedFlowDef("live", kFlowB);
  auto cached = testing::Parts(s).Store.GetFlowDefActive("live", kFlowB);
  ASSERT_TRUE(prepared && prepared->Prepared && cached);
  // Compares addresses, not contents: an equal form prepared anew for the facility would fail
  // here.
  EXPECT_EQ(prepared->Prepared->get(), (*cached)->Prepared()->get());
}

TEST_F(EngineFacilitiesTest, DefinitionsComeFromTheCacheSharedUntilRemoved) {
  Server& s = Make();
  InsertFlow(kFlowA, "first");
  // The "live" argument does not select the active definition: flow A has only a saved one, and
  // GetFlowDef returns it. The choice is made by calling GetFlowDef or GetFlowDefActive.
  auto one = testing::Parts(s).Store.GetFlowDef("live", kFlowA);
  ASSERT_TRUE(one);
  // A direct change of the row is not seen while the entry lives.
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = $1 WHERE id = $2", {testing::FlowJson(kFlowA, "second"), kFlowA}));
  auto two = testing::Parts(s).Store.GetFlowDef("live", kFlowA);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->get(), one->get());  // the same shared definition: no copy
  EXPECT_EQ((*two)->Def().Name, "first");

  // A write through the store drops the entry, both definitions of the flow.
  testing::StoreCacheWrites::Flow(testing::Parts(s).Store, kFlowA, [] { return Result<int64_t>(1); });
  // With the entry dropped, this look-up reads the row again and finds the name set by the earlier
  // UPDATE. It also starts a new lifetime, from which the clock steps below count.
  auto three = testing::Parts(s).Store.GetFlowDef("live", kFlowA);
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)->Def().Name, "second");

  // The cache lifetime is one hour.
  clock.Advance(59min);
  // CacheGetFlow looks only at the cache and loads nothing, so it can show expiry. At an age of 59
  // minutes the entry is there; at exactly 60 it is already gone.
  EXPECT_NE(testing::Parts(s).Store.CacheGetFlow(kFlowA), nullptr);
  clock.Advance(1min);
  EXPECT_EQ(testing::Parts(s).Store.CacheGetFlow(kFlowA), nullptr);

  // A stored definition that does not decode.
  ASSERT_TRUE(pool->Exec("UPDATE flow SET definition = '{\"nodes\": 5}' WHERE id = $1", {kFlowA}));
  // The entry has just expired, so this look-up must go to the broken row. Only the start of the
  // message is compared, as the rest is the decoder's own text.
  auto bad = testing::Parts(s).Store.GetFlowDef("live", kFlowA);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("could not parse flow definition: ")) << bad.error().message;
}

TEST_F(EngineFacilitiesTest, VariablesAreOneSharedCachedMap) {
  Server& s = Make();
  for (auto [k, v] : {std::pair{"alpha", "1"}, std::pair{"beta", "two"}}) {
    db::SchemaVariables var;
    var.Key = k;
    var.Value = v;
    ASSERT_TRUE(db::Create(*pool, var));
  }
  auto vars = testing::Parts(s).Store.EngineGetVars();
  ASSERT_TRUE(vars);
  EXPECT_EQ(**vars, (VarsMap{{"alpha", "1"}, {"beta", "two"}}));
  ASSERT_TRUE(pool->Exec("UPDATE variables SET value = 'changed'"));
  auto again = testing::Parts(s).Store.EngineGetVars();
  ASSERT_TRUE(again);
  // The same address proves that the second call was served from the cache despite the changed
  // rows.
  EXPECT_EQ(again->get(), vars->get());
  testing::StoreCacheWrites::Vars(testing::Parts(s).Store, [] { return Result<int64_t>(1); });
  // The facility returns a copy of the map, unlike EngineGetVars, which hands out the shared one.
  // A run can therefore keep its variables while the cache moves on.
  auto fresh = s.GetEngine2Facilities().GetVars();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at("alpha"), "changed");
}

TEST_F(EngineFacilitiesTest, FlowRowLookups) {
  Server& s = Make();
  InsertFlow(kFlowA, "named");
  db::SchemaFlow row;
  auto missing = testing::Parts(s).Store.GetFlow(kFlowB, row);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "DB error: record not found");
  auto empty = testing::Parts(s).Store.GetFlow("", row);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "bad/no flow ID");
  ASSERT_TRUE(testing::Parts(s).Store.GetFlow(kFlowA, row));
  EXPECT_EQ(row.Name, "named");

  // Its own name is no clash for the flow itself.
  EXPECT_FALSE(testing::Parts(s).Store.flowNameExists("named", kFlowA).value());
  // The second argument is the flow to leave out of the search. "named" belongs to flow A, so it
  // clashes when nothing or flow B is left out, and not when flow A is.
  EXPECT_TRUE(testing::Parts(s).Store.flowNameExists("named", "").value());
  EXPECT_TRUE(testing::Parts(s).Store.flowNameExists("named", kFlowB).value());
  EXPECT_FALSE(testing::Parts(s).Store.flowNameExists("other", "").value());
}

// The facility refuses an event without a source flow, and reports an event that
// found the queue full as the failure it is.
TEST_F(EngineFacilitiesTest, CreateEventNeedsASourceFlowAndFailsOnAFullQueue) {
  Server& s = Make();  // not started: nothing takes events off the queue
  auto f = s.GetEngine2Facilities();
  auto refused = f.CreateEvent(events::CreateUser("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "missing source flow ID");
  // The refusal comes before the push, so the queue is still empty and the loop below can fill it
  // to exactly its capacity.
  EXPECT_EQ(testing::Parts(s).Events.Queued(), 0u);

  for (size_t i = 0; i < kEventInboundCapacity; ++i) {
    auto ok = f.CreateEvent(events::CreateUser("x").SetSourceFlowId(kFlowA).Wrap());
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(ok->SourceFlowId, kFlowA);
  }
  EXPECT_EQ(testing::Parts(s).Events.Queued(), kEventInboundCapacity);
  // Persistent events go through the same bounded queue, so they are dropped with the same error
  // instead of being stored past it.
  for (bool persistent : {false, true}) {
    auto dropped = f.CreateEvent(events::CreateUser("x").SetSourceFlowId(kFlowA).SetPersistent(persistent).Wrap());
    ASSERT_FALSE(dropped) << persistent;
    EXPECT_EQ(dropped.error().message, "event dropped: event queue full");
  }
}

// A persistent event raised by a run is committed when the facility returns, so
// the run's answer never promises an event that a crash could still lose.
TEST_F(EngineFacilitiesTest, APersistentEventIsStoredWhenTheFacilityReturns) {
  // The server must be started: on one that is not, nothing would take the events off the queue
  // and store them.
  Server& s = Started();
  auto f = s.GetEngine2Facilities();
  std::vector<std::thread> raisers;
  std::atomic<int> stored{0};
  for (int i = 0; i < 20; ++i) {
    // The threads share the facility and the counter by reference, so both must outlive the joins
    // below. The facility takes the event by value, and ev keeps the id for the query.
    raisers.emplace_back([&] {
      auto ev = events::CreateUser("answered").SetSourceFlowId(kFlowA).SetPersistent(true).Wrap();
      // A failed push just ends the thread. It leaves the counter below 20, so the final check
      // still catches it.
      if (!f.CreateEvent(ev)) return;
      if (Scalar("SELECT count(*) FROM event WHERE id = $1", {ev.Id}) == "1") ++stored;
    });
  }
  for (auto& r : raisers) r.join();
  EXPECT_EQ(stored, 20);
}

class ScheduleFacilityTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the inserts
    // would still run after the fixture had given up.
    if (IsSkipped()) return;
    InsertFlow(kFlowA, "a");
    InsertFlow(kFlowB, "b");
  }

  // Leaves both time bounds unset, which asks for a run at once; tests set RunAfterTs or
  // RunBeforeTs as they need.
  nodespec::TScheduleRequest Request(const char* from, const char* to) {
    nodespec::TScheduleRequest r;
    r.SourceFlowId = from;
    r.FlowId = to;
    r.Name = "later";
    return r;
  }
};

TEST_F(ScheduleFacilityTest, OnceOffSchedulesFromAFlow) {
  Server& s = Started();
  auto create = s.GetEngine2Facilities().CreateScheduleTrigger;

  auto self = Request(kFlowA, kFlowA);
  self.RunAfterTs = clock.Now() + 10s;
  auto tooSoon = create(self);
  ASSERT_FALSE(tooSoon);
  EXPECT_EQ(tooSoon.error().message, "flows scheduling themselves requires a delay of at least 30 seconds");
  // No start time means no delay, so a flow scheduling itself is refused here just as it was with
  // 10 seconds. The 60 seconds set next pass the limit of 30.
  self.RunAfterTs.reset();
  EXPECT_FALSE(create(self));

  self.RunAfterTs = clock.Now() + 60s;
  auto later = create(self);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->size(), 36u);

  // Another flow needs no delay. Its run is put a moment ahead on the test's
  // clock: a run due at once could start (and fail on the empty flow B,
  // switching the trigger off) before the row is read.
  auto toOther = Request(kFlowA, kFlowB);
  toOther.RunAfterTs = clock.Now() + 5s;
  auto other = create(toOther);
  ASSERT_TRUE(other) << other.error().message;
  // Joins the columns into one string to check them together: empty input, active, once, no cron,
  // and flow A as the source.
  EXPECT_EQ(Scalar("SELECT flow_input::text || ' ' || active || ' ' || once || ' ' || (cron IS NULL) || ' ' || "
                   "source_flow_id::text FROM trigger_schedule WHERE id = $1",
                   {*other}),
            std::string("{} true true true ") + kFlowA);
  testing::Parts(s).Schedules.WithState([&](ScheduleState& st) {
    EXPECT_TRUE(st.ScheduleCache.contains(*other));
    EXPECT_TRUE(st.ScheduleCache.contains(*later));
  });
  // The row, the cache entry and the scheduler's job share one id, the one the facility returned.
  EXPECT_TRUE(testing::Parts(s).Schedules.JobScheduler()->GetJob(*later).has_value());

  auto badIds = Request(kFlowA, "nope");
  EXPECT_EQ(create(badIds).error().message, "invalid flow ID");
  badIds = Request("nope", kFlowB);
  EXPECT_EQ(create(badIds).error().message, "invalid source flow ID");
  auto noName = Request(kFlowA, kFlowB);
  noName.Name.clear();
  EXPECT_EQ(create(noName).error().message, "name is required");
  // Five minutes is under the minimum of ten. This error carries the "failed to create schedule"
  // prefix, which the id and name errors above do not.
  auto shortRetention = Request(kFlowA, kFlowB);
  shortRetention.EventRetention = "5m";
  EXPECT_EQ(create(shortRetention).error().message,
            "failed to create schedule: event retention must be at least 10 minutes");
}

TEST_F(ScheduleFacilityTest, AJobTheSchedulerRefusesLeavesTheRowActive) {
  Server& s = Started();
  auto r = Request(kFlowA, kFlowB);
  // The latest permitted start is already a minute past on the test's clock, so the request passes
  // the earlier checks and is refused only when the job is added.
  r.RunBeforeTs = clock.Now() - 1min;
  auto refused = s.GetEngine2Facilities().CreateScheduleTrigger(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to add job to internal scheduler: job cannot be scheduled with expiry in the past");
  // The row is written before the scheduler is asked and is not rolled back on refusal, while the
  // cache gets no entry. Callers can thus see an error although an active row exists.
  EXPECT_EQ(Scalar("SELECT count(*) FROM trigger_schedule WHERE active AND once"), "1");
  EXPECT_TRUE(testing::Parts(s).Schedules.WithState([](ScheduleState& st) { return st.ScheduleCache.empty(); }));
}

TEST_F(ScheduleFacilityTest, AFlowRunReachesTheServerThroughItsFacilities) {
  engine2::testing::TestNodeTypes types;
  Server& s = Started();
  // One node raises an event, schedules flow B and sets a key, so a single run passes through
  // three different facilities.
  Json actions = Json::array({Json{{"event", "order.created"}}, Json{{"schedule", kFlowB}},
                              Json{{"kv_set", "greeting"}, {"value", "hi"}}});
  auto def = engine2::testing::TaskFlow(kFlowA, {engine2::testing::Level("l1", 1)},
                                        {engine2::testing::TaskNode("n1", "l1", 1, actions)});
  auto e = engine2::Create("webhook", "live");
  e->SetFacilities(s.GetEngine2Facilities());
  auto set = e->SetFlow(def, registry::Global());
  ASSERT_TRUE(set) << set.error().message;
  auto ran = e->Run();
  ASSERT_TRUE(ran) << ran.error().message;

  // Read with persist off, under the "global" prefix the node used. The outer result reports
  // failure and the inner optional a missing key, hence both checks before the double dereference.
  auto greeting = testing::Parts(s).Store.StoreGet("global", "greeting", false, false);
  ASSERT_TRUE(greeting && greeting->has_value());
  EXPECT_EQ(**greeting, Json("hi"));
  // The node names only the target, flow B; the source recorded in the row is the flow that was
  // running, flow A.
  EXPECT_EQ(Scalar("SELECT source_flow_id::text || ' ' || once FROM trigger_schedule WHERE flow_id = $1", {kFlowB}),
            std::string(kFlowA) + " true");
}

}  // namespace
}  // namespace quelta::server
