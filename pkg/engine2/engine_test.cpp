// The run life cycle: SetFlow, SetInput and Run with their errors, the meta
// keys, statistics, variables, default outputs and node execution.

#include "pkg/engine2/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/data/constructors.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/engine2/test_run.h"

namespace quelta::engine2 {
namespace {

using namespace testing;

// Follows runs from creation to result and compares the status, meta store, statistics, outputs
// and the host's records with expected values. A helper builds an engine on an in-memory host,
// often for a flow of one node with an action list, while tests of prepared definitions or absent
// facilities create the engine themselves. The order of calls matters: a flow must be set before
// an input or a run is accepted, and a caller's own meta values and origins are set ahead of the
// flow.
class EngineTest : public ::testing::Test {
 protected:
  TestNodeTypes types;
  // Engines built by engine() within a test share this host, so Vars, VarsError or Trace must be
  // set before the run that should see them.
  MemoryHost host;

  std::unique_ptr<E2> engine(const flow::TFlow& f, std::string source = "webhook", std::string mode = "live") {
    auto e = Create(std::move(source), std::move(mode));
    e->SetFacilities(host.Facilities());
    auto set = e->SetFlow(f, registry::Global());
    // gtest evaluates the streamed text only when the check fails, so error() is not read from a
    // result that holds none. A fatal ASSERT cannot stand here because the function returns a
    // value.
    EXPECT_TRUE(set.has_value()) << set.error().message;
    return e;
  }

  static flow::TFlow oneNode(Json actions) {
    return TaskFlow(kFlowA, {Level("L1", 1)}, {TaskNode("n1", "L1", 1, std::move(actions))});
  }
};

// The fallback "<absent>" tells a key that was never set from one that holds an empty text, as
// parent_flow_id does in a root run.
std::string metaText(const E2& e, const char* key) { return e.GetStores().StoreMeta.GetStringDefault(key, "<absent>"); }

TEST_F(EngineTest, OperationsRefusedWithoutFlowOrWithBadInput) {
  auto e = Create("webhook", "live");
  auto input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"a", 1}});
  EXPECT_EQ(e->SetInput(input).error().message, "cannot set input without a flow");

  auto ran = e->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "cannot run without a flow");
  EXPECT_EQ(e->GetFlowStatus(), "error");
  EXPECT_EQ(ToJson(e->GetStats()).find("\"run_start\":\"0001-01-01T00:00:00Z\"") != std::string::npos, true);
  EXPECT_DOUBLE_EQ(e->GetStats().RunDurationSec, 9223372036.854776);

  auto f = engine(oneNode(PassOn()));
  ASSERT_TRUE(f->SetInput(input));
  auto other = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"b", 2}});
  other.Format = "xml";
  EXPECT_EQ(f->SetInput(other).error().message, "only json inputs are currently supported");
  // The refused input neither replaces the accepted one nor counts, so the data stays {"a": 1} and
  // the count 1.
  EXPECT_EQ(f->GetData().Input->GetData(), (Json{{"a", 1.0}}));
  EXPECT_EQ(f->GetStats().CountInputs, 1);
}

TEST_F(EngineTest, SetFlowJoinsAllIssuesInBrackets) {
  flow::TFlow f = GraphFlow(kFlowA, {Node("a"), Node("b", Json{{{"fail", "x"}}})}, {});
  // This adds a second, unrelated issue: a and b already both lack an input connection. Both must
  // appear in one message, so validation has to go on after the first issue.
  f.Nodes->at(1).Config["invalid"] = true;
  auto e = Create("webhook", "live");
  auto set = e->SetFlow(f, registry::Global());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message,
            "flow validation failed: [Only one node must have no input connections (2 found) "
            "Node configuration problem on node 'n-b' ('Test test_action'): invalid is set]");
  // A refused flow leaves the engine as it was created, with no flow held, the mode unknown and no
  // flow keys in the meta store.
  EXPECT_FALSE(testing::E2Internals::hasFlow(*e));
  EXPECT_EQ(e->GetContext().ExecMode, "unknown");
  EXPECT_EQ(metaText(*e, "flow_id"), "<absent>");
}

TEST_F(EngineTest, MetaKeysAfterCreationFlowAndRun) {
  auto e = Create("event", "live");
  EXPECT_EQ(metaText(*e, "exec_mode"), "unknown");
  EXPECT_EQ(metaText(*e, "run_source"), "event");
  EXPECT_EQ(metaText(*e, "run_mode"), "live");
  EXPECT_EQ(metaText(*e, "status"), "unknown");
  EXPECT_EQ(metaText(*e, "status_message"), "");
  EXPECT_EQ(metaText(*e, "status_http"), "");
  EXPECT_EQ(metaText(*e, "node_errors"), "0");
  EXPECT_NE(metaText(*e, "build_version"), "<absent>");
  EXPECT_NE(metaText(*e, "build_time"), "<absent>");

  // A caller's root value stays; the node's meta copy holds its id and name.
  e->SetMeta("root_flow_id", "root-1");
  e->SetFacilities(host.Facilities());
  ASSERT_TRUE(e->SetFlow(oneNode(Json::array({Json{{"emit", "out"}, {"meta", "node_id"}}})), registry::Global()));
  EXPECT_EQ(metaText(*e, "exec_mode"), "task");
  EXPECT_EQ(metaText(*e, "root_flow_id"), "root-1");
  // The caller gave the root id, so the flow does not add its own name as root name, which would
  // pair one flow's id with another's name. The fresh engine below gets both from its flow.
  EXPECT_EQ(metaText(*e, "root_flow_name"), "<absent>");
  EXPECT_EQ(metaText(*e, "parent_flow_id"), "");
  EXPECT_EQ(metaText(*e, "flow_id"), kFlowA);
  EXPECT_EQ(metaText(*e, "flow_name"), "task flow");
  EXPECT_EQ(metaText(*e, "flow_mode"), "task");
  ASSERT_TRUE(e->Run());
  // The node finds its id in its own meta copy, while node_id in the live store is still empty
  // after the run.
  EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"node_id", "n1"}}));
  EXPECT_EQ(metaText(*e, "node_id"), "");

  auto fresh = engine(oneNode(PassOn()));
  EXPECT_EQ(metaText(*fresh, "root_flow_id"), kFlowA);
  EXPECT_EQ(metaText(*fresh, "root_flow_name"), "task flow");
}

// Runs of one prepared definition share the nodes' meta copies while the live
// meta values are equal; other values give other copies.
TEST_F(EngineTest, MetaCopiesFollowTheLiveMetaStoreAcrossRuns) {
  auto emitMeta = [](const char* key) { return Json::array({Json{{"emit", "out"}, {"meta", key}}}); };
  auto prepared = PrepareFlow(TaskFlow(kFlowA, {Level("L1", 1)},
                                       {TaskNode("n1", "L1", 1, emitMeta("run_source")),
                                        TaskNode("n2", "L1", 2, emitMeta("node_errors")),
                                        TaskNode("n3", "L1", 3, emitMeta("extra"))}),
                              registry::Global());
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto runOnce = [&](const std::string& source, const char* extra) {
    auto e = Create(source, "live");
    if (extra) e->SetMeta("extra", extra);
    e->SetFlow(*prepared);
    EXPECT_TRUE(e->Run());
    Json seen = Json::array();
    for (const auto& out : e->GetData().Outputs) seen.push_back(out.GetData());
    return seen;
  };
  // The second round meets whatever copies the first one left behind, so a stale copy would show
  // up there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Json first = runOnce("webhook", nullptr);
    EXPECT_EQ(first, Json::parse(R"([{"run_source":"webhook"},{"node_errors":0.0},{"extra":null}])"));
    EXPECT_EQ(runOnce("editor", "a"), Json::parse(R"([{"run_source":"editor"},{"node_errors":0.0},{"extra":"a"}])"));
    // Only extra differs from the run before, so a copy chosen by source and mode alone would
    // still say "a".
    EXPECT_EQ(runOnce("editor", "b")[2], (Json{{"extra", "b"}}));
  }
}

// Runs of one prepared definition that set no meta value before it start from
// one shared meta map per run source and mode, holding what setting each key
// would give; what a run then writes stays its own.
TEST_F(EngineTest, RunsThatSetNoMetaShareTheirStartingValues) {
  auto prepared = PrepareFlow(oneNode(Json::array({Json{{"status", "done"}, {"http", "201"}}})), registry::Global());
  ASSERT_TRUE(prepared) << prepared.error().message;
  // Brings an engine to the point just before Run; a non-null extra makes it a run that has set a
  // meta value itself.
  auto start = [&](const std::string& source, const char* extra) {
    auto e = Create(source, "live");
    if (extra) e->SetMeta("extra", extra);
    e->SetFlow(*prepared);
    return e;
  };
  auto a = start("webhook", nullptr);
  auto b = start("webhook", nullptr);
  auto set = start("webhook", "x");
  auto other = start("editor", nullptr);
  // This compares addresses, since equal contents alone would not prove that the two runs share
  // one map.
  EXPECT_EQ(&a->GetStores().StoreMeta.Values(), &b->GetStores().StoreMeta.Values());
  EXPECT_NE(&a->GetStores().StoreMeta.Values(), &other->GetStores().StoreMeta.Values());
  store::ValueMap unshared = set->GetStores().StoreMeta.Values();
  // Without its extra key, the map of the run that set a value must equal the shared one, so both
  // ways of starting give the same keys.
  unshared.erase("extra");
  EXPECT_EQ(a->GetStores().StoreMeta.Values(), unshared);
  EXPECT_EQ(metaText(*other, "run_source"), "editor");
  EXPECT_EQ(metaText(*other, "flow_id"), kFlowA);

  ASSERT_TRUE(a->Run());
  EXPECT_EQ(a->GetFlowStatus(), "done");
  EXPECT_EQ(metaText(*a, "status_http"), "201");
  // By now a has written its status and HTTP code. That b is still "unknown", and that a run
  // created afterwards has an empty status_http, shows that the write did not reach the shared
  // map.
  EXPECT_EQ(b->GetFlowStatus(), "unknown");
  EXPECT_EQ(metaText(*start("webhook", nullptr), "status_http"), "");
}

// Runs of one prepared definition at once, with the script node (a type that
// reads the meta store): each node sees its own run's live meta values as they
// are when it starts, a status set by an earlier node included, and its own id;
// what a script writes into its meta copy reaches neither the next node nor
// another run, although the copies are shared until written.
TEST_F(EngineTest, ConcurrentRunsOfOnePreparedFlowKeepTheirOwnMeta) {
  // The script reports scratch before it writes it, so a write leaked from js1 or from another run
  // would appear where null is expected.
  const char* read = "$out = {extra: $meta.extra, node: $meta.node_id, status: $meta.status, "
                     "scratch: $meta.scratch === undefined ? null : $meta.scratch}; $meta.scratch = $meta.extra;";
  // The status node runs between the two scripts: js1 must see "unknown" and js2 "ok", so the meta
  // values seen by js1 may not be reused for js2.
  auto prepared = PrepareFlow(TaskFlow(kFlowA, {Level("L1", 1), Level("L2", 2), Level("L3", 3)},
                                       {Typed("js1", "javascript", Json{{"code", read}}, "L1"),
                                        TaskNode("st", "L2", 1, Json::array({Json{{"status", "ok"}}})),
                                        Typed("js2", "javascript", Json{{"code", read}}, "L3")}),
                              registry::Global());
  ASSERT_TRUE(prepared) << prepared.error().message;
  // Gives an empty text for a correct run, otherwise the run's error or the outputs seen, so that
  // threads hand back a text and the checks are made after the joins.
  auto runOnce = [&](const std::string& extra) -> std::string {
    auto e = Create("webhook", "live");
    e->SetMeta("extra", extra);
    e->SetFlow(*prepared);
    if (auto ran = e->Run(); !ran) return ran.error().message;
    Json seen = Json::array();
    for (const auto& out : e->GetData().Outputs) seen.push_back(out.GetData());
    Json want = Json::array({Json{{"extra", extra}, {"node", "js1"}, {"status", "unknown"}, {"scratch", nullptr}},
                             Json{{"extra", extra}, {"node", "js2"}, {"status", "ok"}, {"scratch", nullptr}}});
    return seen == want ? "" : seen.dump();
  };
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread touches only its own
  // slot, so no lock is needed.
  std::vector<std::string> wrong(4);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      // Odd rounds use "a" in every thread and even rounds "b0" to "b3", as + binds tighter than
      // ?:. Runs with equal and with different meta values can thus overlap. A thread stops at its
      // first wrong result.
      for (int i = 0; i < 40 && wrong[t].empty(); ++i) wrong[t] = runOnce(i % 2 ? "a" : "b" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& w : wrong) EXPECT_EQ(w, "");
}

// A configuration's expressions are found once per definition; each run
// substitutes its own values.
TEST_F(EngineTest, ExpressionsOfAPreparedDefinitionTakeEachRunsValues) {
  auto node = TaskNode("n1", "L1", 1, Json::array({Json{{"emit", "out"}, {"data", "${meta:run_source}/${in:name||none}"}}}));
  node.InputFlow = true;
  auto prepared = PrepareFlow(TaskFlow(kFlowA, {Level("L1", 1)}, {node}), registry::Global());
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The same definition must give "webhook/ann" and then "editor/bob"; a text kept from the first
  // substitution would come back in the second run.
  for (const auto& [source, name] : {std::pair{"webhook", "ann"}, {"editor", "bob"}}) {
    auto e = Create(source, "live");
    e->SetFlow(*prepared);
    ASSERT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"name", name}})));
    ASSERT_TRUE(e->Run());
    EXPECT_EQ(e->GetFlowOutput().GetData(), Json(std::string(source) + "/" + name));
  }
}

TEST_F(EngineTest, DefaultInputAndDefaultOutputs) {
  auto e = engine(oneNode(PassOn()));
  ASSERT_TRUE(e->Run());
  // The default input {} reaches the node but is not counted as a flow input, nor are its bytes.
  EXPECT_EQ(e->GetStats().CountInputs, 0);
  EXPECT_EQ(e->GetStats().BytesFlowInput, 0);
  EXPECT_EQ(e->GetFlowOutput().GetData(), Json::object());  // the default input {} passed on

  auto silent = engine(oneNode(Json::array()));
  ASSERT_TRUE(silent->Run());
  // Without any output or user output the flow still answers with an empty object, so only the
  // output count tells this run from one whose node emitted {}.
  auto out = silent->GetFlowOutput();
  EXPECT_EQ(out.Origin, "flow");
  EXPECT_EQ(out.GetData(), Json::object());
  EXPECT_EQ(silent->GetOutputCount(), 0);
  EXPECT_EQ(silent->GetFlowStatus(), "unknown");
  EXPECT_EQ(silent->GetFlowStatusMessage(), "");
}

TEST_F(EngineTest, StatisticsOfATaskRun) {
  // Outputs of 10, 20 and 30 bytes: {"v":"12"} is 10 bytes.
  auto e = engine(oneNode(Json::array({Json{{"emit", "out"}, {"data", {{"v", "12"}}}},
                                       Json{{"emit", "error"}, {"data", {{"v", "123456789012"}}}},
                                       Json{{"emit", "error"}, {"data", {{"v", std::string(22, 'x')}}}}})));
  auto input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"in", 1}});
  ASSERT_TRUE(e->SetInput(input));
  ASSERT_TRUE(e->Run());
  const auto& s = e->GetStats();
  EXPECT_EQ(s.CountInputs, 1);
  EXPECT_EQ(s.BytesFlowInput, 8);
  EXPECT_EQ(s.CountNodesRan, 1);
  EXPECT_EQ(s.CountNodeInputs, 1);  // the default input
  EXPECT_EQ(s.CountNodeOutputs, 3);
  // Outputs on "error" are ordinary outputs as well, so these two are also among the three above.
  EXPECT_EQ(s.CountNodeErrors, 2);
  EXPECT_EQ(metaText(*e, "node_errors"), "2");
  EXPECT_EQ(s.CountOutputs, 3);
  EXPECT_EQ(s.CountDataCopies, 3);
  EXPECT_EQ(s.BytesNodeInputs, 2);
  // Texts of 2, 12 and 22 characters with 8 bytes of JSON around each give 10 + 20 + 30 = 60.
  EXPECT_EQ(s.BytesNodeOutputs, 60);
  EXPECT_EQ(s.BytesFlowOutput, 60);
  // The flow outputs are the same 60 bytes as the node outputs and are not added twice: 8 for
  // {"in":1}, 2 for the default input {} and 60 make 70.
  EXPECT_EQ(s.BytesTotal, 8 + 2 + 60);
  EXPECT_GT(s.RunDurationSec, 0);
  EXPECT_LT(s.RunDurationSec, 10);
  auto json = ToJson(s);
  EXPECT_EQ(json.rfind("{\"count_inputs\":1,\"count_nodes_ran\":1,", 0), 0u) << json;
}

TEST_F(EngineTest, VariablesFromTheHost) {
  auto withVars = [](std::vector<flow::TFlowVariable> vars) {
    auto f = oneNode(PassOn());
    f.Variables = std::move(vars);
    return f;
  };
  flow::TFlowVariable ext{.Key = "k", .KeyExternal = "k_ext", .Default = 5};
  flow::TFlowVariable internal{.Key = "host_var", .Default = "inner", .InternalOnly = true};
  flow::TFlowVariable plain{.Key = "plain"};
  // The host has a value under each variable's key, but only plain takes it. The first is looked
  // up as "k_ext", which the host lacks, so its default 5 wins over "plain-key-value", and the
  // internal one ignores "outer".
  host.Vars = {{"k", "plain-key-value"}, {"host_var", "outer"}, {"plain", "p"}};
  auto e = engine(withVars({ext, internal, plain}));
  ASSERT_TRUE(e->Run());
  EXPECT_EQ(e->GetStores().StoreVars.GetDefault("k", nullptr), Json(5));
  EXPECT_EQ(e->GetStores().StoreVars.GetDefault("host_var", nullptr), Json("inner"));
  EXPECT_EQ(e->GetStores().StoreVars.GetDefault("plain", nullptr), Json("p"));

  flow::TFlowVariable required{.Key = "needed", .Required = true};
  auto missing = engine(withVars({plain, required}));
  auto ran = missing->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "required variable not available: needed");
  EXPECT_EQ(missing->GetFlowStatus(), "error");
  // Variables are stored in their listed order up to the one that fails, so plain is already there
  // when needed ends the run.
  EXPECT_TRUE(missing->GetStores().StoreVars.Has("plain"));

  host.VarsError = "db down";
  auto broken = engine(withVars({plain}));
  EXPECT_EQ(broken->Run().error().message, "failed to fetch server variables: failed to fetch variables: db down");
  EXPECT_EQ(broken->GetStores().StoreVars.Count(), 0);
}

TEST_F(EngineTest, NodeFailureIsWrappedAndNothingIsCopiedBack) {
  auto f = TaskFlow(kFlowA, {Level("L1", 1), Level("L2", 2)},
                    {TaskNode("n1", "L1", 1, Json::array({Json{{"set", "a"}, {"value", 1}}})),
                     TaskNode("n2", "L2", 1,
                              Json::array({Json{{"set", "b"}, {"value", 2}}, Json{{"emit", "out"}, {"data", {{"x", 1}}}},
                                           Json{{"status", "ok"}}, Json{{"fail", "100% broken"}}})),
                     TaskNode("n3", "L2", 2, PassOn())});
  auto e = engine(f);
  auto ran = e->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "task level run error:     failed: node(?|test_action|'n-n2'): !     failed: node(?|test_action|'n-n2'): ! 100% broken");
  EXPECT_EQ(e->GetFlowStatus(), "error");  // also after a node set "ok"
  EXPECT_TRUE(e->GetStores().StoreData.Has("a"));
  // A node's store writes and outputs reach the run only when it succeeds: n1's a stays, while
  // n2's b and its emitted {"x": 1} are dropped.
  EXPECT_FALSE(e->GetStores().StoreData.Has("b"));
  // The failed n2 counts as run, but n3 does not, since a sequential level stops at its first
  // failure.
  EXPECT_EQ(e->GetStats().CountNodesRan, 2);
  EXPECT_EQ(e->GetData().Outputs.size(), 0u);  // the failed node's outputs are dropped, n3 never ran

  auto thrower = engine(oneNode(Json::array({Json{{"throw", "boom"}}})));
  EXPECT_EQ(thrower->Run().error().message,
            "task level run error:     failed: node(?|test_action|'n-n1'): !     failed: node(?|test_action|'n-n1'): ! "
            "unexpected exception: boom");
}

TEST_F(EngineTest, StatusUserOutputAndFacilities) {
  auto f = oneNode(Json::array({Json{{"status", "not-ok"}, {"message", "m1"}, {"http", "404"}},
                                Json{{"status", "ok"}, {"message", "m2"}, {"http", ""}}, Json{{"output", {{"u", 1}}}},
                                Json{{"output", {{"u", 2}}}}, Json{{"emit", "out"}, {"data", {{"later", true}}}},
                                Json{{"kv_set", "k1"}, {"value", {{"v", 1}}}}, Json{{"event", "order.created"}},
                                Json{{"schedule", kFlowB}, {"source", kFlowC}}}));
  auto e = engine(f);
  ASSERT_TRUE(e->Run());
  EXPECT_EQ(e->GetFlowStatus(), "ok");
  EXPECT_EQ(e->GetFlowStatusMessage(), "m2");
  // The last status and message win, but the empty code of the second action does not wipe out
  // "404".
  EXPECT_EQ(metaText(*e, "status_http"), "404");
  // A user output goes before an emitted one even when that came later, and the last of two user
  // outputs is taken. The output count covers the emitted one alone.
  EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"u", 2}}));
  EXPECT_EQ(e->GetOutputCount(), 1);
  // The host got the running flow's id with the item, as event source and
  // origin, and as the schedule's source in place of the node's.
  EXPECT_EQ(host.StoreGet("global", "k1", false, false)->value(), (Json{{"v", 1}}));
  ASSERT_EQ(host.Events.size(), 1u);
  EXPECT_EQ(host.Events[0].SourceFlowId, kFlowA);
  EXPECT_EQ(host.Events[0].OriginFlowId, kFlowA);
  EXPECT_EQ(host.Events[0].OriginTriggerId, "");
  ASSERT_EQ(host.Schedules.size(), 1u);
  EXPECT_EQ(host.Schedules[0].second.SourceFlowId, kFlowA);

  auto triggered = Create("event", "live");
  triggered->SetFacilities(host.Facilities());
  // With origins set, an event names kFlowC and the trigger as its origin while its source stays
  // the running flow. In the run above, without them, the flow was its own origin and the trigger
  // id empty.
  triggered->SetOrigins("trigger-1", "", kFlowC);
  ASSERT_TRUE(triggered->SetFlow(oneNode(Json::array({Json{{"event", "x"}}})), registry::Global()));
  ASSERT_TRUE(triggered->Run());
  EXPECT_EQ(triggered->GetFlowOutput().GetData(), (Json{{"sfid", kFlowA}, {"ofid", kFlowC}, {"otid", "trigger-1"}}));
}

TEST_F(EngineTest, AbsentHostFacilitiesGiveTheirTexts) {
  struct Case {
    Json action;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"kv_set", "k"}, {"value", 1}}, "StoreSet facility not available"},
      {Json{{"event", "x"}}, "Engine does not have an event facility available"},
      {Json{{"schedule", kFlowB}}, "Engine does not have a scheduling facility available"},
  };
  for (const auto& c : cases) {
    // Created without engine(), which would attach the host. Setting the flow still succeeds; the
    // lack shows only when the node makes its call.
    auto e = Create("webhook", "live");
    ASSERT_TRUE(e->SetFlow(oneNode(Json::array({c.action})), registry::Global()));
    auto ran = e->Run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "task level run error:     failed: node(?|test_action|'n-n1'): !     failed: "
                                   "node(?|test_action|'n-n1'): ! " + c.error);
  }
}

TEST_F(EngineTest, TraceOfATestRunInOrder) {
  host.Trace = true;
  host.TraceRootFlowId = kFlowA;
  auto f = TaskFlow(kFlowA, {Level("L1", 1), Level("L2", 2)},
                    {TaskNode("n1", "L1", 1, Json::array({Json{{"emit", "out"}, {"data", {{"one", 1}}}},
                                                          Json{{"emit", "error"}, {"data", {{"two", 2}}}}})),
                     TaskNode("n2", "L2", 1, PassOn())});
  f.Nodes->at(0).InputFlow = true;
  // n2 names n1 as its source and so gets n1's first output, {"one": 1}, not the later one on
  // "error".
  f.Nodes->at(1).InputNodeId = "n1";
  auto e = engine(f, "editor", "test");
  ASSERT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"in", true}})));
  ASSERT_TRUE(e->Run());
  const auto& t = host.TraceRecords;
  ASSERT_EQ(t.size(), 5u);
  // n1's input, its two outputs, n2's input (n1's first output), n2's output.
  EXPECT_EQ(t[0].GetData(), (Json{{"in", true}}));
  EXPECT_EQ(t[0].Meta.DstNodeId, "n1");
  EXPECT_EQ(t[1].Meta.SrcNodeKey, "out");
  EXPECT_EQ(t[2].Meta.SrcNodeKey, "error");
  EXPECT_EQ(t[3].GetData(), (Json{{"one", 1}}));
  EXPECT_EQ(t[3].Meta.DstNodeId, "n2");
  EXPECT_EQ(t[4].Meta.SrcNodeId, "n2");
  // n2 is the first node of the second level, hence order 2 and position 1.
  EXPECT_EQ(t[4].Meta.StackOrder, 2);
  EXPECT_EQ(t[4].Meta.StackPosition, 1);
  EXPECT_FALSE(t[4].Meta.IsSubFlow);
}

TEST_F(EngineTest, InputIsRestampedInTaskFlows) {
  auto f = oneNode(Json::array({Json{{"emit", "out"}, {"address", true}}}));
  f.Nodes->at(0).InputFlow = true;
  auto e = engine(f);
  auto input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"a", 1}});
  input.Meta.DstNodeId = "elsewhere";
  input.Meta.DestNodeKey = "in2";
  ASSERT_TRUE(e->SetInput(input));
  std::vector<data::Envelope> outputs;
  // Runs node 0 alone on the stored input, outside Run, so its outputs land in the local list.
  ASSERT_TRUE(testing::E2Internals::runNode(*e, 0, *e->GetData().Input, nullptr, outputs));
  ASSERT_EQ(outputs.size(), 1u);
  // The node reports the address it saw: "n1" and "in" have replaced "elsewhere" and "in2", so a
  // caller's old address does not reach the node.
  EXPECT_EQ(outputs[0].GetData(),
            (Json{{"dst_node_id", "n1"}, {"dst_node_key", "in"}, {"flow_id", kFlowA}, {"input_key", "in"}}));
}

}  // namespace
}  // namespace quelta::engine2
