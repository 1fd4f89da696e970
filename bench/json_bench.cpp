// Writer and reader of the system's JSON text on a webhook-sized envelope.
#include <benchmark/benchmark.h>

#include "pkg/utils/json.h"

namespace {

using quelta::Json;

// The strings are chosen to include characters that make a writer do more than copy: quotes, a
// line break, angle brackets, an ampersand and a two-byte UTF-8 letter.
Json Envelope() {
  Json headers = Json::object();
  for (const char* h : {"Accept", "Content-Type", "User-Agent", "X-Forwarded-For", "X-Request-Id", "Host"}) {
    headers[h] = std::string("value of ") + h + " <with> & some text";
  }
  Json items = Json::array();
  for (int i = 0; i < 20; ++i) {
    // Prices run from 19.99 for item 0 to 38.99 for item 19, so the number code meets fractions as
    // well as the integer ids.
    items.push_back(Json::object({{"id", i}, {"price", 19.99 + i}, {"name", "item \"" + std::to_string(i) + "\""},
                                  {"tags", Json::array({"a", "b\n", "caf\xC3\xA9"})}, {"active", i % 2 == 0}}));
  }
  return Json::object({{"client_ip", "203.0.113.7"},
                       {"method", "POST"},
                       {"headers", headers},
                       {"query", Json::object({{"q", "search terms"}, {"page", "2"}})},
                       {"body", Json::object({{"order", 123456789}, {"total", 1234.5}, {"items", items}})},
                       {"webhook_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
                       {"webhook_key", "orders"}});
}

void BM_WriteJson(benchmark::State& state) {
  const Json value = Envelope();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the buffer has its full size
    // and its growth is no longer part of the cost.
    out.clear();
    benchmark::DoNotOptimize(quelta::utils::AppendJson(out, value));
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass writes the same value, so the size of the last text times the iterations is the
  // total written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteJson);

void BM_ReadJson(benchmark::State& state) {
  // The text is made once, outside the timed loop; value() throws if writing failed, so an empty
  // text is never measured.
  const std::string text = quelta::utils::WriteJson(Envelope()).value();
  for (auto _ : state) {
    auto value = quelta::utils::ReadJson(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJson);

// nlohmann's own dump and parse, for scale (neither gives the system's form).
void BM_NlohmannDump(benchmark::State& state) {
  const Json value = Envelope();
  // Each dump returns a new string, so its allocation is timed, unlike in BM_WriteJson, which
  // reuses one buffer.
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDump);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = quelta::utils::WriteJson(Envelope()).value();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
