#include "pkg/server/runtime/run_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/registry/registry.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/server/test_server.h"
#include "pkg/utils/utf8.h"

namespace quelta::server {
namespace {

using testing::kFlowA;

TEST(RunHistoryData, SecretsAreMaskedWhereverTheyOccur) {
  const std::vector<std::string> secrets = {"hunter2", "4711", ""};
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":"no secret here"})", R"({"a":"no secret here"})"},
      {R"({"a":"pw hunter2 and hunter2"})", R"({"a":"pw ******* and *******"})"},
      {R"({"hunter2":1})", R"({"*******":1})"},
      {R"([4711,"x4711y",true])", R"(["*******","x*******y",true])"},
      {R"({"deep":[[{"k":"hunter2"}]]})", R"({"deep":[[{"k":"*******"}]]})"},
      // Text that is no JSON value is kept as a JSON string, masked.
      {R"(not json hunter2)", R"("not json *******")"},
  };
  for (const auto& c : cases) {
    bool cut = false;
    EXPECT_EQ(MaskAndCap(c.in, secrets, cut), c.want) << c.in;
    EXPECT_FALSE(cut);
  }
}

TEST(RunHistoryData, LongTextIsCutAtACharacterBoundaryAndMarked) {
  // Three-byte characters: the cap falls inside one, which is left out whole.
  std::string text = "\"";
  while (text.size() < kRunDataCap + 10) text += "\xE2\x82\xAC";
  text += "\"";
  bool cut = false;
  std::string kept = MaskAndCap(text, {}, cut);
  EXPECT_TRUE(cut);
  auto value = utils::ReadJson(kept);
  ASSERT_TRUE(value) << kept.substr(0, 20);
  ASSERT_TRUE(value->is_string());
  const std::string& head = value->get_ref<const std::string&>();
  EXPECT_LE(head.size(), kRunDataCap);
  EXPECT_GT(head.size(), kRunDataCap - 4);
  EXPECT_TRUE(utils::IsValidUtf8(head));
  EXPECT_EQ(text.substr(0, head.size()), head);

  cut = false;
  EXPECT_EQ(MaskAndCap("[1,2]", {}, cut), "[1,2]");
  EXPECT_FALSE(cut);
}

// A flow input reaching n1 (a script), n1's output reaching n2 (of a type that
// changes its input in place, as json_set does) and n2's reaching n3 (a status
// node), traced as the engine traces them, and one envelope of a subflow.
class RunTraceSteps : public ::testing::Test {
 protected:
  // The trace knows such a type by its spec alone: this one is no built-in type.
  static const nodespec::NodeSpec* InPlaceSpec() {
    static const nodespec::NodeSpec spec = [] {
      nodespec::NodeSpec s = nodespec::CreateNodeSpec("in_place", "0", "In place", "");
      s.SetChangesInputInPlace(true);
      return s;
    }();
    return &spec;
  }
  static std::shared_ptr<const engine2::PreparedFlow> Flow(const std::string& kept) {
    auto prepared = std::make_shared<engine2::PreparedFlow>();
    flow::TFlow& def = prepared->Def;
    def.Id = "f1";
    def.Conf.RunHistory = kept;
    def.Nodes = std::vector<flow::TNode>(3);
    (*def.Nodes)[0].Id = "n1", (*def.Nodes)[0].NodeType = "javascript";
    (*def.Nodes)[1].Id = "n2", (*def.Nodes)[1].NodeType = "in_place";
    (*def.Nodes)[2].Id = "n3", (*def.Nodes)[2].NodeType = "status";
    prepared->PerNode.resize(3);
    prepared->PerNode[1].Spec = InPlaceSpec();
    for (const auto& node : *def.Nodes) prepared->NodesById.emplace(node.Id, &node);
    return prepared;
  }
  static data::Envelope Step(const std::string& src, const std::string& dst, int n, const std::string& flowId = "f1") {
    data::Envelope e = data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"n", n}});
    e.Meta.FlowId = flowId;
    e.Meta.SrcNodeId = src;
    e.Meta.DstNodeId = dst;
    return e;
  }
  struct Traced {
    std::vector<TraceStep> steps;
    long inPlaceInputHolders = 0;  // holders of the data n2 gets, once all is traced
  };
  static Traced Run(RunTrace& trace, const std::string& failed) {
    std::vector<data::Envelope> envelopes = {Step("", "n1", 1), Step("n1", "n2", 2), Step("n2", "n3", 3),
                                             Step("s1", "s2", 4, "other flow")};
    for (const auto& e : envelopes) trace.Add(e);
    Traced t;
    t.inPlaceInputHolders = envelopes[1].Data.use_count();
    t.steps = trace.Take(failed);
    return t;
  }
  // The numbers of the steps that kept their data.
  static std::vector<int> WithData(const std::vector<TraceStep>& steps) {
    std::vector<int> kept;
    for (const auto& s : steps) {
      EXPECT_EQ(s.DataKept, s.Envelope.Data != nullptr);
      if (s.DataKept) kept.push_back(s.Envelope.GetData()["n"].get<int>());
    }
    return kept;
  }
};

TEST_F(RunTraceSteps, AlwaysKeepsEveryStepsData) {
  auto trace = StartRunTrace(Flow("always"));
  ASSERT_TRUE(trace);
  Traced t = Run(*trace, "n3");
  EXPECT_EQ(t.inPlaceInputHolders, 2);  // the trace shares it: n2 will copy it
  const std::vector<TraceStep>& steps = t.steps;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(WithData(steps), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(steps[3].Envelope.Meta.IsSubFlow);
  EXPECT_FALSE(steps[0].Envelope.Meta.IsSubFlow);
}

TEST_F(RunTraceSteps, OnErrorKeepsEveryStepButOnlyTheFailingNodesInput) {
  struct Case {
    std::string failed;
    std::vector<int> kept;
  } cases[] = {
      {"n3", {3}},  // the status node's input, held until it would have emitted
      {"n1", {}},   // n1 emitted, so its input was let go
      {"n2", {}},   // the input of a node that changes it in place is never held
      {"s2", {}},   // other flows' data is never held
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    for (const std::string kept : {"on_error", ""}) {
      auto trace = StartRunTrace(Flow(kept));
      ASSERT_TRUE(trace);
      Traced t = Run(*trace, c.failed);
      // No reference of the trace's makes n2 copy its input.
      EXPECT_EQ(t.inPlaceInputHolders, 1);
      const std::vector<TraceStep>& steps = t.steps;
      ASSERT_EQ(steps.size(), 4u);
      EXPECT_EQ(WithData(steps), c.kept);
      // Node, port, order and timings stay for every step.
      EXPECT_EQ(steps[1].Envelope.Meta.SrcNodeId, "n1");
      EXPECT_EQ(steps[1].Envelope.Meta.DstNodeId, "n2");
      EXPECT_TRUE(steps[3].Envelope.Meta.IsSubFlow);
    }
  }
  EXPECT_EQ(StartRunTrace(Flow("none")), nullptr);
}

// A step gives back its envelope as it was traced, every member of it, whether
// its texts were held in place or were too long for that.
TEST_F(RunTraceSteps, TakeGivesBackEachEnvelopeAsTraced) {
  const std::string longer(37, 'x');  // longer than a UUID
  std::vector<data::Envelope> envelopes;
  const auto add = [&](data::Envelope e, const std::string& srcKey, const std::string& dstKey) {
    e.Meta.SrcNodeKey = srcKey;
    e.Meta.DestNodeKey = dstKey;
    e.Meta.TsCreated = utils::TimePoint(std::chrono::milliseconds(1700000000123));
    e.Meta.DstInternal = e.Meta.IsDefaultInput = e.Meta.WebInput = e.Meta.WebOutput = true;
    e.Meta.ExecTimeSec = 0.25;
    e.Meta.StackOrder = 3;
    e.Meta.StackPosition = 4;
    envelopes.push_back(std::move(e));
  };
  add(Step("", "n1", 1), "", "in");
  add(Step("n1", "n2", 2), longer + "-out", longer + "-in");
  add(Step("n2", "gone", 3), "out", "in");  // a node the flow has not
  add(Step(longer, longer + "2", 4, "another flow, of an id longer than a UUID"), longer, "in");
  data::Envelope longId = Step("n3", "", 5);
  longId.Id = longer;
  longId.Origin = "an origin of twenty";
  add(std::move(longId), "out", "");
  data::Envelope noId = Step("n3", "", 6);
  noId.Id.clear();
  noId.Meta.IsSubFlow = true;
  add(std::move(noId), "out", "");

  for (const std::string kept : {"always", "on_error"}) {
    SCOPED_TRACE(kept);
    auto trace = StartRunTrace(Flow(kept));
    ASSERT_TRUE(trace);
    for (const auto& e : envelopes) trace->Add(e);
    const std::vector<TraceStep> steps = trace->Take("");
    ASSERT_EQ(steps.size(), envelopes.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      data::Envelope want = envelopes[i];
      want.Meta.IsSubFlow = want.Meta.IsSubFlow || want.Meta.FlowId != "f1";
      if (!steps[i].DataKept) want.Data.reset(), want.Raw.reset();
      EXPECT_EQ(steps[i].DataKept, kept == "always") << i;
      EXPECT_EQ(data::ToJson(steps[i].Envelope).value_or("?"), data::ToJson(want).value_or("!")) << i;
    }
  }
}

// The built-in types that change their input in place say so, and those that
// only read it do not (a held input costs them nothing).
TEST(RunTraceInPlaceTypes, BuiltinSpecsDeclareIt) {
  const registry::Registry types = registry::NewBuiltinRegistry();
  for (const auto& [type, inPlace] : std::vector<std::pair<std::string, bool>>{
           {"json_set", true}, {"json_remove", true}, {"javascript", false}, {"status", false}}) {
    const nodespec::NodeSpec* spec = types.FindNodeSpec(type);
    ASSERT_TRUE(spec) << type;
    EXPECT_EQ(spec->ChangesInputInPlace, inPlace) << type;
  }
}

class RunHistoryTest : public testing::ServerTest {
 protected:
  static RunRecord Numbered(int n) {
    RunRecord r;
    r.Row.FlowId = *db::Uuid::Parse(kFlowA);
    r.Row.Source = "webhook";
    r.Row.WebhookKey = std::to_string(n);
    r.Row.Status = "ok";
    r.Row.StartedAt = utils::TimePoint(std::chrono::seconds(1700000000 + n));
    return r;
  }
};

// With the table locked the writer cannot finish its batch; recording goes on
// regardless, keeping the newest records and counting the rest as dropped.
TEST_F(RunHistoryTest, AFullBufferDropsTheOldestAndNeverWaitsForTheWriter) {
  RunHistory history(pool, nullptr, {.Capacity = 100, .Batch = 10, .WarnInterval = std::chrono::milliseconds(0)});
  history.Start();

  std::promise<void> locked, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    auto ok = pool->Transaction([&](db::Handle& tx) -> Result<void> {
      if (auto n = tx.Exec("LOCK TABLE run_history IN ACCESS EXCLUSIVE MODE"); !n) return std::unexpected(n.error());
      locked.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(ok) << ok.error().message;
  });
  locked.get_future().wait();

  const std::uint64_t droppedBefore = Metrics().RunRecordsDropped.Value();
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> next{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < kThreads; ++t)
    runs.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) history.Record(Numbered(next++));
    });
  // Every Record returned while the writer is still held up by the lock.
  for (auto& t : runs) t.join();
  EXPECT_FALSE(history.Flush(std::chrono::milliseconds(50)));

  release.set_value();
  holder.join();
  ASSERT_TRUE(history.Flush(std::chrono::seconds(20)));
  const int written = std::stoi(Scalar("SELECT count(*) FROM run_history"));
  // The writer's first batch (taken before it blocked) and the newest 100.
  EXPECT_GE(written, 100);
  EXPECT_LE(written, 110);
  EXPECT_EQ(Metrics().RunRecordsDropped.Value() - droppedBefore, static_cast<std::uint64_t>(kThreads * kEach - written));
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history WHERE webhook_key = $1", {std::to_string(kThreads * kEach - 1)}), "1");
  history.Stop();
}

// The writer waits a moment for a full batch, never for one that does not come.
TEST_F(RunHistoryTest, ALoneRecordIsWrittenWithoutAFullBatch) {
  RunHistory history(pool, nullptr, {.Capacity = 100, .Batch = 50, .Gather = std::chrono::milliseconds(200)});
  history.Start();
  history.Record(Numbered(1));
  ASSERT_TRUE(history.Flush(std::chrono::seconds(30)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "1");
  history.Stop();
}

TEST_F(RunHistoryTest, WritesInBatchesAndStopWritesWhatIsLeft) {
  RunHistory history(pool, nullptr, {.Capacity = 10000, .Batch = 7});
  history.Start();
  for (int n = 0; n < 50; ++n) history.Record(Numbered(n));
  history.Stop();
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "50");
  // After Stop nothing more is taken.
  history.Record(Numbered(99));
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "50");
}

// The writer's connection lost while it idles costs no batch: the next goes on a
// new connection.
TEST_F(RunHistoryTest, ALostConnectionIsReplacedWithoutLosingABatch) {
  RunHistory history(pool, nullptr, {.Capacity = 100, .Batch = 10, .Gather = std::chrono::milliseconds(0)});
  history.Start();
  history.Record(Numbered(1));
  ASSERT_TRUE(history.Flush(std::chrono::seconds(30)));
  const std::string writers =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND datname = current_database()";
  ASSERT_EQ(Scalar(writers, {std::string(db::kRunHistoryApplicationName)}), "1");
  ASSERT_TRUE(pool->Query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                          "WHERE application_name = $1 AND datname = current_database()",
                          {std::string(db::kRunHistoryApplicationName)}));

  const std::uint64_t droppedBefore = Metrics().RunRecordsDropped.Value();
  history.Record(Numbered(2));
  ASSERT_TRUE(history.Flush(std::chrono::seconds(30)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM run_history"), "2");
  EXPECT_EQ(Metrics().RunRecordsDropped.Value(), droppedBefore);
  EXPECT_EQ(Scalar(writers, {std::string(db::kRunHistoryApplicationName)}), "1");
  // Stopped, the writer closes its connection.
  history.Stop();
  EXPECT_TRUE(Eventually([&] { return Scalar(writers, {std::string(db::kRunHistoryApplicationName)}) == "0"; }));
}

}  // namespace
}  // namespace quelta::server
