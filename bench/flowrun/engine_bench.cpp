// Cost of whole engine runs (create, set flow, set input, run, read output)
// with the test node types standing in for the core ones: a ten-node task
// flow whose nodes each set a key on their input (as JSON-set nodes do), a
// one-node pass-through flow, and a ten-node graph chain.

#include <benchmark/benchmark.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"
#include "pkg/jsvm/jsvm.h"

namespace {

using namespace quelta;
using namespace quelta::engine2::testing;

Json put(int i) { return Json::array({Json{{"put", "k" + std::to_string(i)}, {"value", i}}}); }

flow::TFlow taskTenSets() {
  std::vector<flow::TaskStackLevel> levels;
  std::vector<flow::TNode> nodes;
  for (int i = 1; i <= 10; ++i) {
    levels.push_back(Level("L" + std::to_string(i), i));
    auto n = TaskNode("node-" + std::to_string(i), "L" + std::to_string(i), 1, put(i));
    if (i == 1) n.InputFlow = true;
    else n.InputNodeId = "node-" + std::to_string(i - 1);
    nodes.push_back(n);
  }
  return TaskFlow(kFlowA, levels, nodes);
}

flow::TFlow taskPassThrough() {
  auto n = TaskNode("node-1", "L1", 1, PassOn());
  n.InputFlow = true;
  return TaskFlow(kFlowA, {Level("L1", 1)}, {n});
}

flow::TFlow graphChainTen() {
  std::vector<flow::TNode> nodes;
  std::vector<flow::TConnection> conns;
  for (int i = 1; i <= 10; ++i) {
    nodes.push_back(Node("node-" + std::to_string(i), put(i)));
    if (i > 1) conns.push_back(Conn("node-" + std::to_string(i - 1), "out", "node-" + std::to_string(i)));
  }
  return GraphFlow(kFlowA, nodes, conns);
}

void runFlow(benchmark::State& state, const flow::TFlow& def) {
  TestNodeTypes types;
  auto prepared = engine2::PrepareFlow(def);
  if (!prepared) {
    state.SkipWithError(prepared.error().message.c_str());
    return;
  }
  auto input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"order", 42}, {"customer", "ann"}});
  for (auto _ : state) {
    auto e = engine2::Create("webhook", "live");
    e->SetFlow(*prepared);
    (void)e->SetInput(input);
    auto ran = e->Run();
    if (!ran) state.SkipWithError(ran.error().message.c_str());
    benchmark::DoNotOptimize(e->GetFlowOutput());
  }
}

void BM_TaskTenJsonSets(benchmark::State& state) { runFlow(state, taskTenSets()); }
void BM_TaskPassThrough(benchmark::State& state) { runFlow(state, taskPassThrough()); }
void BM_GraphChainTen(benchmark::State& state) { runFlow(state, graphChainTen()); }

// The pieces every node execution pays for.
void BM_CreateEngine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine2::Create("webhook", "live"));
}
void BM_CopyMetaStore(benchmark::State& state) {
  TestNodeTypes types;
  auto e = engine2::Create("webhook", "live");
  e->SetFlow(*engine2::PrepareFlow(taskPassThrough()));
  for (auto _ : state) benchmark::DoNotOptimize(e->Stores.StoreMeta.CopyStore());
}
void BM_MakeEnvelope(benchmark::State& state) {
  Json value{{"order", 42}, {"customer", "ann"}};
  for (auto _ : state) benchmark::DoNotOptimize(data::FromJsonInterfaceMustParse(data::kOriginNode, value));
}

BENCHMARK(BM_CreateEngine);
BENCHMARK(BM_CopyMetaStore);
BENCHMARK(BM_MakeEnvelope);
BENCHMARK(BM_TaskTenJsonSets);
BENCHMARK(BM_TaskPassThrough);
BENCHMARK(BM_GraphChainTen);

}  // namespace

int main(int argc, char** argv) {
  jsvm::InitProcess();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::_Exit(0);
}
