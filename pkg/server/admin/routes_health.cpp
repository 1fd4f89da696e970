// GET /healthz, /readyz and /metrics on the admin application: for load
// balancers, supervisors and a metrics scraper. None asks for a session token;
// /metrics asks for the metrics_token setting's bearer token instead.

#include <openssl/crypto.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/jsvm/stats.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/runtime/server_metrics.h"

namespace quelta::server {
namespace {

using httpserver::Context;

// The process's resident memory in bytes; 0 when /proc cannot be read.
double ResidentBytes() {
  // The first two numbers of statm are the total and the resident size, both in pages; the first
  // is read just to reach the second. With pages of 4096 bytes, 2560 resident pages give 10485760.
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The entries of a /proc directory (threads, open files); 0 when it cannot be read.
double Entries(const char* dir) {
  // The error_code forms keep the walk from throwing: a directory that cannot be opened gives 0,
  // and an error on the way ends the loop with the count so far.
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The scheme matches in any letter case and blanks around the token are dropped: "bearer  abc"
// presents "abc". Sizes are compared first, since CRYPTO_memcmp reads token.size() bytes from both
// sides; its time does not depend on where they differ. The caller must rule out an empty token,
// which a header of blanks after the scheme would equal.
bool BearerMatches(const httpserver::Request& req, const std::string& token) {
  auto header = req.Header("Authorization");
  if (!header || header->size() <= 7 || !httpserver::EqualsIgnoreCase(header->substr(0, 7), "Bearer ")) return false;
  std::string_view presented = httpserver::TrimBlanks(header->substr(7));
  return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// The values their owners count, read at the scrape.
void WriteOwnedValues(RouteServices& s, metrics::ExpositionWriter& out) {
  // For values that can rise and fall. Family goes before Sample, as the text format wants the
  // description ahead of the value.
  auto gauge = [&](const char* name, const char* help, double value) {
    out.Family(name, help, "gauge");
    out.Sample(name, value);
  };
  // For running totals, which a scraper turns into rates.
  auto counter = [&](const char* name, const char* help, double value) {
    out.Family(name, help, "counter");
    out.Sample(name, value);
  };
  // Taken once, so the three pool figures come from the same reading.
  const db::Pool::Usage pool = s.DatabaseUsage();
  gauge("quelta_db_pool_connections_open", "Database connections open", static_cast<double>(pool.open));
  gauge("quelta_db_pool_connections_in_use", "Database connections lent to a caller", static_cast<double>(pool.in_use));
  gauge("quelta_db_pool_waiting", "Callers waiting for a database connection", static_cast<double>(pool.waiting));

  const CacheStats cache = s.Store.Stats();
  gauge("quelta_cache_entries", "Entries in the store cache", static_cast<double>(cache.Items));
  counter("quelta_cache_hits_total", "Store cache lookups that found their entry", static_cast<double>(cache.Hits));
  counter("quelta_cache_misses_total", "Store cache lookups that did not", static_cast<double>(cache.Misses));
  counter("quelta_cache_evictions_total", "Live store cache entries dropped to make room",
          static_cast<double>(cache.Evicted));

  // Separate atomics, loaded one after another while scripts may be running, so the three totals
  // need not belong to the same instant.
  const jsvm::EvaluationStats& scripts = jsvm::Stats();
  counter("quelta_script_evaluations_total", "Scripts run", static_cast<double>(scripts.Runs.load()));
  counter("quelta_script_timeouts_total", "Scripts stopped by the time limit", static_cast<double>(scripts.TimedOut.load()));
  counter("quelta_script_memory_refusals_total", "Script runs and values refused by the memory limit",
          static_cast<double>(scripts.MemoryRefused.load()));

  gauge("process_resident_memory_bytes", "Resident memory size in bytes", ResidentBytes());
  gauge("process_threads", "Threads of the process", Entries("/proc/self/task"));
  // Includes the descriptor that reading this directory opens.
  gauge("process_open_fds", "Open file descriptors", Entries("/proc/self/fd"));
}

// Touches no service, so 200 says just that the process answers requests.
void handleRouteHealthz(RouteServices&, Context& c) { c.response.SendText(200, "ok"); }

void handleRouteReadyz(RouteServices& s, Context& c) {
  if (s.Ready.Ready()) return c.response.SendText(200, "ready");
  c.response.SendText(503, "not ready");
}

// Without a configured token the endpoint answers 404, as if it did not exist. The token is
// checked before any value is gathered, so a refused scrape costs little.
void handleRouteMetrics(RouteServices& s, Context& c) {
  const std::string& token = s.Opts.MetricsToken;
  if (token.empty()) return c.response.SendText(404, "Not found");
  if (!BearerMatches(c.request, token)) {
    c.response.SetHeader("WWW-Authenticate", "Bearer");
    return c.response.SendText(401, "Unauthorized");
  }
  // The registry's metrics and the values read from their owners go into one writer and leave as
  // one text.
  metrics::ExpositionWriter out;
  Metrics().Registry.Write(out);
  WriteOwnedValues(s, out);
  c.response.Send(200, "text/plain; version=0.0.4; charset=utf-8", out.Take());
}

}  // namespace

void addHealthRoutes(RouteServices* s, httpserver::Router& r) {
  // The inner closure copies the pointer and the handler, because it is called long after bind is
  // gone. The services are not owned here and must outlive the router.
  auto bind = [s](void (*fn)(RouteServices&, Context&)) { return [s, fn](Context& c) { fn(*s, c); }; };
  r.Get("/healthz", bind(handleRouteHealthz), httpserver::Run::Inline);
  r.Get("/readyz", bind(handleRouteReadyz));  // its database check may wait
  r.Get("/metrics", bind(handleRouteMetrics));
}

}  // namespace quelta::server
