// Heap bytes per cached flow, by structure: N copies of a definition (each with
// its own id) decoded and prepared, cached and run once, as the webhook route
// does, with N webhook rows beside them; the heap in use (glibc's mallinfo2) is
// read after each step. The definition is the scale bench's W2 chain (json_get,
// then ten json_set) unless a file is given.
//
//   cached_flow_bytes [-n N] [DEFINITION.json]

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/engine2/run.h"
#include "pkg/registry/registry.h"
#include "pkg/server/runtime/cache.h"

using namespace quelta;

namespace {

// Counts the bytes in allocated blocks, not the memory the process holds, so freed temporaries
// drop out and the difference of two readings is what a step has kept.
size_t InUse() { return mallinfo2().uordblks; }

Json NodeDef(const std::string& id, const char* type, Json config) {
  return Json{{"id", id}, {"type", type}, {"name", id}, {"config", std::move(config)}, {"pos", {{"x", 0}, {"y", 0}}}};
}

// bench/webhook/lib.sh's flow_chain.
Json ChainFlow() {
  Json nodes = Json::array({NodeDef("body", "json_get", Json{{"path", "body"}})});
  Json conns = Json::array();
  std::string prev = "body";
  // Each pass links the node before it to the new one: c1 joins body to s1 and c10 joins s9 to
  // s10, which gives 11 nodes and 10 connections. Node s3 sets path "s3" to the text "3".
  for (int k = 1; k <= 10; ++k) {
    const std::string id = "s" + std::to_string(k);
    nodes.push_back(NodeDef(id, "json_set", Json{{"path", id}, {"value", std::to_string(k)}}));
    conns.push_back(Json{{"id", "c" + std::to_string(k)}, {"src_id", prev}, {"src_key", "out"}, {"dst_id", id}, {"dst_key", "in"}});
    prev = id;
  }
  return Json{{"name", "scale 1"}, {"mode", "graph"}, {"nodes", nodes}, {"connections", conns}};
}

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  Json base = ChainFlow();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      // The extra increment steps over the number, so that the loop does not take it for a
      // definition file.
      n = std::atoi(argv[++i]);
    } else {
      std::ifstream in(argv[i], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      base = Json::parse(text.str());
    }
  }
  (void)registry::Global();
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) {
    char id[40];
    // The index is padded to 12 digits, so index 7 ends in 000000000007. Every id is then 36
    // characters long and fits the buffer with its terminator.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    base["id"] = id;
    texts.push_back(base.dump());
  }
  // The cache gets one flow and one webhook entry per definition, 2n in all, which stays below the
  // 4n passed here.
  server::Cache cache(4 * static_cast<size_t>(n));
  std::vector<std::shared_ptr<const server::CachedFlow>> flows;

  std::vector<flow::TFlow> decoded;
  // The definition texts and the empty cache exist before this first reading, so they are not
  // charged to the flows.
  const size_t t0 = InUse();
  for (const auto& text : texts) {
    auto def = flow::FromJson(text);
    if (!def) return std::fprintf(stderr, "%s\n", def.error().message.c_str()), 1;
    decoded.push_back(std::move(*def));
  }
  const size_t tDecoded = InUse();
  // The definitions are moved, not copied, into their cached form, so the next difference shows
  // only what that form adds to a decoded definition.
  for (auto& def : decoded) flows.push_back(std::make_shared<const server::CachedFlow>(std::move(def), registry::Global()));
  decoded.clear();
  const size_t t1 = InUse();
  for (const auto& f : flows) {
    // The cache is handed a shared pointer to the flow that the vector also holds, so this step
    // adds an entry and its key, not a second definition.
    cache.Set(server::CacheSpace::kServer, server::CacheGetActiveFlowKey(f->Def().Id), f, std::chrono::hours(1));
  }
  const size_t t2 = InUse();
  for (const auto& f : flows) {
    if (!f->Prepared()) return std::fprintf(stderr, "%s\n", f->Prepared().error().message.c_str()), 1;
    // The result goes out of scope at the end of each pass, so the next reading sees only what
    // outlives a run.
    auto run = engine2::RunFlow({.Source = "webhook", .Mode = "live", .Flow = *f->Prepared(),
                                 .Input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"a", 1}})});
    if (!run || !run->Ran) return std::fprintf(stderr, "the run failed\n"), 1;
  }
  const size_t t3 = InUse();
  for (int i = 0; i < n; ++i) {
    auto hook = std::make_shared<db::SchemaWebhook>();
    hook->Key = "s" + std::to_string(i + 1);
    hook->Output = "flow";
    // The key is built before the call because hook is moved from in the argument list, and the
    // order in which arguments are evaluated is not fixed.
    const std::string key = server::CacheGetWebhookKey(hook->Key);
    cache.Set(server::CacheSpace::kServer, key, std::shared_ptr<const db::SchemaWebhook>(std::move(hook)),
              std::chrono::hours(1));
  }
  const size_t t4 = InUse();

  // Each reading is converted to double before subtracting, since unsigned sizes would wrap if the
  // heap shrank: with n = 2000, going from 5000 to 1000 bytes gives -2.
  auto per = [n](size_t a, size_t b) { return static_cast<double>(b) / n - static_cast<double>(a) / n; };
  std::printf("heap bytes per flow, %d flows of %zu B of definition JSON\n", n, texts[0].size());
  std::printf("  decoded definition             %8.0f\n", per(t0, tDecoded));
  std::printf("  cached form, beyond that       %8.0f\n", per(tDecoded, t1));
  std::printf("  its cache entry                %8.0f\n", per(t1, t2));
  std::printf("  kept after a run (meta copies) %8.0f\n", per(t2, t3));
  std::printf("  webhook row and its entry      %8.0f\n", per(t3, t4));
  std::printf("  total                          %8.0f\n", per(t0, t4));

  // The route's work per call on one thread: both cache reads and a run, round-robin
  // over the n flows or always on the first, in alternating slices.
  auto call = [&](int i) {
    // Flow i belongs to webhook "s" plus i + 1, the same pairing as in the loop that stored the
    // rows.
    auto hook = cache.Get(server::CacheSpace::kServer, server::CacheGetWebhookKey("s" + std::to_string(i + 1)));
    auto def = cache.Get(server::CacheSpace::kServer, server::CacheGetActiveFlowKey(flows[i]->Def().Id));
    // The reference points into def, which has to stay alive until the run is over.
    auto& f = *std::get<std::shared_ptr<const server::CachedFlow>>(*def);
    auto run = engine2::RunFlow({.Source = "webhook", .Mode = "live", .Flow = *f.Prepared(),
                                 .Input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"a", 1}})});
    if (!hook || !run || !run->Ran) std::abort();
  };
  double one = 0, many = 0;
  int next = 0;
  // Taking turns in 20 short slices spreads any drift in the machine's speed over both figures.
  for (int slice = 0; slice < 20; ++slice) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) call(0);
    one += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    t = std::chrono::steady_clock::now();
    // The counter carries on across slices; each slice makes n calls and so visits every flow
    // once.
    for (int i = 0; i < n; ++i) call(next++ % n);
    many += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  // Each figure covers 20n calls: 0.4 s in total with n = 2000 is 10 us per call. The percentage
  // is round-robin time relative to the single flow, so 100 means equal.
  std::printf("us per call: one flow %.2f, %d flows round-robin %.2f (%.0f%%)\n", 1e6 * one / (20.0 * n), n,
              1e6 * many / (20.0 * n), 100 * many / one);
  return 0;
}
