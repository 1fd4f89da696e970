// Validating and preparing a graph flow that is one long chain of passthrough
// nodes (node i connected to node i+1), for chains of 500 to 20,000 nodes. The
// time per chain should grow with the chain's length, not with its square.
//
//   build/bench/validation/validation_bench --benchmark_filter=Validate

#include <benchmark/benchmark.h>

#include <string>

#include "pkg/engine2/prepared_flow.h"
#include "pkg/flow/flow.h"
#include "pkg/flowvalidator/validator.h"
#include "pkg/registry/registry.h"

namespace {

using namespace quelta;

flow::TFlow passthroughChain(int64_t length) {
  flow::TFlow f;
  f.Id = "6f1c2a3e-8b4d-4f5a-9c6e-7d8f9a0b1c2d";
  f.Name = "chain";
  f.Mode = "graph";
  f.Nodes.emplace();
  f.Connections.emplace();
  for (int64_t i = 0; i < length; ++i) {
    flow::TNode node;
    node.Id = "node-" + std::to_string(i);
    node.NodeType = "passthrough";
    node.Name = "pass " + std::to_string(i);
    f.Nodes->push_back(std::move(node));
    if (i == 0) continue;
    flow::TConnection c;
    c.Id = "conn-" + std::to_string(i);
    c.SourceId = "node-" + std::to_string(i - 1);
    c.SourceKey = "out";
    c.DestId = "node-" + std::to_string(i);
    c.DestKey = "in";
    f.Connections->push_back(std::move(c));
  }
  return f;
}

void BM_ValidateChain(benchmark::State& state) {
  const flow::TFlow f = passthroughChain(state.range(0));
  const registry::Registry& types = registry::Global();
  for (auto _ : state) {
    auto result = flowvalidator::Validate(f, types);
    if (!result.Ok) state.SkipWithError(result.Issues.front().Text.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}

void BM_PrepareChain(benchmark::State& state) {
  const flow::TFlow f = passthroughChain(state.range(0));
  const registry::Registry& types = registry::Global();
  for (auto _ : state) {
    auto prepared = engine2::PrepareFlow(f, types);
    if (!prepared) state.SkipWithError(prepared.error().message.c_str());
    benchmark::DoNotOptimize(prepared);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ValidateChain)->Arg(500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_PrepareChain)->Arg(500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
