// Cost of one fresh script evaluation: a new global, the default globals and
// `lib`, live store bindings, a ten-line script and the read-back of $data and
// $out (and of a one-line condition), on one thread and on several at once.

#include <benchmark/benchmark.h>

#include "pkg/jsvm/jsvm.h"

namespace {

using quelta::Json;
using namespace quelta::jsvm;

constexpr const char* kScript = R"(
let total = 0;
for (const item of $in.items) {
  total += item.price * item.count;
}
$data.total = total;
$data.count = ($data.count || 0) + 1;
$out = { total, id: $in.id, label: 'order ' + $in.id };
$out.vat = Math.round(total * 0.2 * 100) / 100;
$out.big = total > 100;
)";

void BM_FreshEvaluation(benchmark::State& state) {
  auto data = std::make_shared<ValueMap>(
      Json::parse(R"({"count": 1, "user": "ann", "flags": {"a": true}})").get<ValueMap>());
  Json input = Json::parse(
      R"({"id": "A-17", "items": [{"price": 12.5, "count": 2}, {"price": 99, "count": 1}]})");
  for (auto _ : state) {
    auto vm = GetVm();
    Json in = input;
    Json out = input;
    if (!vm || !vm->BindMap("$data", data) || !vm->BindValue("$in", in) ||
        !vm->BindValue("$out", out)) {
      state.SkipWithError("binding failed");
      break;
    }
    if (!vm->Run(kScript, kScriptTimeLimit)) {
      state.SkipWithError("script failed");
      break;
    }
    auto back = vm->Get("$out");
    benchmark::DoNotOptimize(vm->BoundMap("$data"));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_FreshEvaluation)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A branch condition on the input, as a javascript-condition node runs it.
void BM_FreshCondition(benchmark::State& state) {
  Json input = Json::parse(R"({"user": "bench", "items": [{"n": 1}, {"n": 2}]})");
  for (auto _ : state) {
    auto vm = GetVm();
    Json in = input;
    if (!vm || !vm->BindValue("$in", in) || !vm->Run("$in.user === \"bench\"", kScriptTimeLimit) ||
        !vm->CompletionIsTrue()) {
      state.SkipWithError("condition failed");
      break;
    }
  }
}
BENCHMARK(BM_FreshCondition)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  InitProcess();  // before the benchmark's threads
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ShutdownProcess();
  return 0;
}
