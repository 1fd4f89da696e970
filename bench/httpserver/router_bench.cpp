// Route matching: Plan (on the I/O thread) and Dispatch for a table shaped
// like the admin application's: link and webhook routes, a guarded group of
// about fifty routes with constrained ids, and a catch-all static tree.

#include <benchmark/benchmark.h>

#include <string>

#include "pkg/httpserver/router.h"

using namespace quelta::httpserver;

namespace {

// The handlers do next to nothing, a fixed short text or a bare Next, so what the benchmarks time
// is mostly finding the route.
void Build(Router& r) {
  auto answer = [](Context& c) { c.response.SendText(200, "ok"); };
  r.Get("/l/:key<regex(^[A-Za-z0-9_\\-]+$)>", answer);
  r.Post("/l/:key<regex(^[A-Za-z0-9_\\-]+$)>", answer);
  r.Prefix("/l/", [](Context& c) { c.Next(); }, Run::Inline);
  r.All("/w/:key<regex([A-Za-z0-9_\\-]+)>", answer);
  r.Post("/api/public/authenticate", answer);
  auto admin = r.Group("/api/admin", [](Context& c) { c.Next(); });
  // Nine kinds with five routes each give 45 routes; the two event routes after the loop bring the
  // guarded group to 47.
  const char* kinds[] = {"flows", "links", "webhooks", "schedule", "triggers", "users", "variables", "stores", "nodes"};
  for (const char* kind : kinds) {
    std::string base = std::string("/") + kind;
    admin.Get(base, answer);
    admin.Post(base, answer);
    admin.Get(base + "/:id", answer);
    admin.Patch(base + "/:id", answer);
    admin.Delete(base + "/:id", answer);
  }
  // The bound {36,36} admits exactly 36 characters, the length of the id that the admin_event case
  // below sends.
  admin.Get("/events/:id<regex(^[a-z0-9\\-]{36,36}$)>", answer);
  admin.Delete("/events/:id<regex(^[a-z0-9\\-]{36,36}$)>", answer);
  r.Prefix("/", [](Context& c) { c.Next(); }, Run::Inline);
}

void BM_Route(benchmark::State& state, const char* method, const char* path) {
  Router router;
  Build(router);
  Context ctx;
  for (auto _ : state) {
    // One context serves every iteration, so it is reset before the next request is filled in;
    // otherwise the previous answer would still be in it.
    ctx.Reset();
    ctx.request.method = method;
    // No request parser runs here, so the verb is derived by hand to agree with the method name.
    ctx.request.verb = MethodFromName(method);
    ctx.request.path = path;
    benchmark::DoNotOptimize(router.Plan(ctx));
    router.Dispatch(ctx);
    benchmark::DoNotOptimize(ctx.response.status);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Route, webhook, "POST", "/w/order-created");
BENCHMARK_CAPTURE(BM_Route, admin_flow, "GET", "/api/admin/variables/0b4a0d1c-7f4e-4a52-9a6e-2d8f9e3b1c55");
BENCHMARK_CAPTURE(BM_Route, admin_event, "GET", "/api/admin/events/0b4a0d1c-7f4e-4a52-9a6e-2d8f9e3b1c55");
// No link, webhook or admin pattern fits this path, which leaves the catch-all prefix.
BENCHMARK_CAPTURE(BM_Route, static_file, "GET", "/assets/index-3f2a.js");

BENCHMARK_MAIN();
