// Cost of whole engine runs (create, set flow, set input, run, read output)
// with the built-in node types, on the definitions that flowrun runs too
// (bench/flowrun/perf): a task flow of ten json_set nodes, a one-node
// pass-through task flow and a graph chain of ten json_set nodes, each fed
// perf/input.json.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/jsvm/jsvm.h"

#ifndef QUELTA_PERF_FIXTURES
#error "QUELTA_PERF_FIXTURES names the directory of the benchmark flows"
#endif

namespace {

using namespace quelta;

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QUELTA_PERF_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void runFlow(benchmark::State& state, const char* name) {
  flow::TFlow def;
  if (auto ok = flow::FromJson(readFixture(name), def); !ok) {
    state.SkipWithError(ok.error().message.c_str());
    return;
  }
  auto prepared = engine2::PrepareFlow(def, registry::Global());
  if (!prepared) {
    state.SkipWithError(prepared.error().message.c_str());
    return;
  }
  auto input = data::FromJsonBytes(data::kOriginFlow, readFixture("input.json"));
  if (!input) {
    state.SkipWithError(input.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto e = engine2::Create("webhook", "live");
    e->SetFlow(*prepared);
    (void)e->SetInput(*input);
    auto ran = e->Run();
    if (!ran) state.SkipWithError(ran.error().message.c_str());
    benchmark::DoNotOptimize(e->GetFlowOutput());
  }
}

void BM_TaskTenJsonSets(benchmark::State& state) { runFlow(state, "task_ten_json_sets.json"); }
void BM_TaskPassThrough(benchmark::State& state) { runFlow(state, "task_passthrough.json"); }
void BM_GraphChainTen(benchmark::State& state) { runFlow(state, "graph_chain_ten.json"); }

// The pieces every run and node execution pays for.
void BM_CreateEngine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine2::Create("webhook", "live"));
}
void BM_CopyMetaStore(benchmark::State& state) {
  flow::TFlow def;
  (void)flow::FromJson(readFixture("task_passthrough.json"), def);
  auto e = engine2::Create("webhook", "live");
  if (auto ok = e->SetFlow(def, registry::Global()); !ok) {
    state.SkipWithError(ok.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(e->GetStores().StoreMeta.CopyStore());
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
