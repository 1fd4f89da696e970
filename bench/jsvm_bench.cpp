// Cost of one fresh script evaluation: a new global, the default globals and
// `lib`, live store bindings, a ten-line script and the read-back of $data and
// $out (and of a one-line condition, and of the javascript node's whole script
// run on a webhook's input), on one thread and on several at once.

#include <benchmark/benchmark.h>

#include "pkg/jsvm/jsvm.h"
#include "pkg/jsvm/script_context.h"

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

// The javascript node of the webhook bench's W1 flow on a webhook's input:
// stores bound live, the script run, the stores written back, $out read.
void BM_WebhookNodeScript(benchmark::State& state) {
  Json input = Json::parse(R"({"client_ip": "127.0.0.1", "method": "POST",
      "headers": {"Content-Type": "application/json", "Host": "127.0.0.1:8080", "User-Agent": "wrk"},
      "query": {}, "webhook_id": "0b7e3c62-3a0e-4c55-9d7e-0f3f1f6c1a11", "webhook_key": "js",
      "body": {"items": [{"n": 1, "name": "item-alpha"}, {"n": 2, "name": "item-bravo"},
                         {"n": 3, "name": "item-charlie"}, {"n": 4, "name": "item-delta"},
                         {"n": 5, "name": "item-echo"}, {"n": 6, "name": "item-foxtrot"},
                         {"n": 7, "name": "item-golf"}, {"n": 8, "name": "item-hotel"},
                         {"n": 9, "name": "item-india"}, {"n": 10, "name": "item-juliett"}],
               "user": "bench"}})");
  Json inputMeta = Json::parse(R"({"id": "e1", "data_size_bytes": 420})");
  const char* code = R"(const items = $in.body.items || [];
let sum = 0;
for (const it of items) { sum += it.n; }
$out = { sum: sum, count: items.length, user: $in.body.user };)";
  quelta::store::Store meta = quelta::store::NewStore("meta");
  quelta::store::Store vars = quelta::store::NewStore("vars");
  quelta::store::Store data = quelta::store::NewStore("data");
  quelta::store::Store web = quelta::store::NewStore("uidata");
  quelta::store::Store brand = quelta::store::NewStore("brand");
  (void)meta.Set("node_id", "n1");
  auto shared = std::make_shared<const Json>(input);  // the envelope's data, as the node passes it
  (void)GetVm();  // the thread's context, made before the count starts
  for (auto _ : state) {
    NodeScript script{{&meta, &vars, &data, &web, &brand}, nullptr, {}, inputMeta, shared};
    auto out = RunNodeScript(std::move(script), code);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    CollectGarbageIfDue();  // as an HTTP worker does after its answer
  }
}
BENCHMARK(BM_WebhookNodeScript)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);
// A fixed number of evaluations, for instruction counts per evaluation (each
// evaluation is one RunNodeScript and one CollectGarbageIfDue):
//   valgrind --tool=callgrind --collect-atstart=no \
//     --toggle-collect='quelta::jsvm::RunNodeScript*' --toggle-collect='quelta::jsvm::CollectGarbageIfDue*' \
//     jsvm_bench --benchmark_filter=WebhookNodeScriptCounted
BENCHMARK(BM_WebhookNodeScript)->Name("BM_WebhookNodeScriptCounted")->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  InitProcess();  // before the benchmark's threads
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ShutdownProcess();
  return 0;
}
