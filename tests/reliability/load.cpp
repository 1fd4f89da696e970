// Load over time: the soak (wrk against a cached webhook) and the database outage
// under load (the cluster stopped for a while under calls of cached and uncached
// webhooks, the admin API and the log-in).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/reliability/reliability.h"

namespace quelta::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of a wrk latency text ("812.00us", "8.60ms", "1.20s").
double Millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

struct WrkFigures {
  long requests = 0;
  long errors = 0;  // socket errors and answers other than 2xx/3xx
  double p99_ms = 0;
  bool ran = false;
};

WrkFigures RunWrk(const std::string& url, int seconds, int connections) {
  WrkFigures f;
  std::string command = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                        "s --latency '" + url + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return f;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  f.ran = ::pclose(pipe) == 0;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([\d.]+)(us|ms|s|m)\b)"))) f.p99_ms = Millis(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    f.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.errors += std::stol(m[1]);
  if (!f.ran) std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
  return f;
}

std::string OneDecimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Statuses seen per kind of call, split by phase.
struct StatusLog {
  std::mutex mutex;
  std::map<std::string, std::map<int, int>> counts;  // "phase/kind" -> status -> count
  void Add(const std::string& key, int status) {
    std::lock_guard lock(mutex);
    ++counts[key][status];
  }
};

}  // namespace

void Soak(const Target& t, const Limits& limits, Summary& summary) {
  t.Webhook("soak", TaskFlow("soak", Json::array({JsNode("js", "$out = {ok: true, n: $in.body ? 1 : 0};")})));
  std::string url = t.server->InboundUrl() + "/w/soak";
  if (t.Inbound("POST", "/w/soak").status != 200) std::fprintf(stderr, "soak webhook does not answer 200\n");
  double rss_start = t.RssMiB();
  double rss_middle = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::seconds(limits.soak_seconds) / 2);
    rss_middle = t.RssMiB();
  });
  WrkFigures f = RunWrk(url, limits.soak_seconds, limits.soak_connections);
  sampler.join();
  double rss_end = t.RssMiB();
  summary.Add({"soak",
               std::to_string(limits.soak_seconds) + " s at " + std::to_string(limits.soak_connections) +
                   " connections, cached webhook",
               std::to_string(f.requests) + " requests, " + std::to_string(f.errors) + " errors, p99 " +
                   OneDecimal(f.p99_ms) + " ms",
               "0 errors", f.ran && f.requests > 0 && f.errors == 0});
  bool flat = rss_end < rss_middle * 1.25 + 16;
  summary.Add({"soak", "resident memory start / middle / end",
               OneDecimal(rss_start) + " / " + OneDecimal(rss_middle) + " / " + OneDecimal(rss_end) + " MiB",
               "flat from middle to end", flat});
}

void Outage(const Target& t, const Limits& limits, Summary& summary) {
  Json plain = TaskFlow("outage", Json::array({JsNode("js", "$out = {ok: true};")}));
  std::string flow_id = t.Webhook("outage-cached", plain);
  // Webhooks of the same flow that are called only once the database is down (and so
  // not yet cached), one per call.
  constexpr int kUncached = 400;
  for (int i = 0; i < kUncached; ++i) t.WebhookOf("outage-u" + std::to_string(i), flow_id);
  (void)t.Inbound("POST", "/w/outage-cached");

  std::atomic<const char*> phase{"before"};
  std::atomic<bool> stop{false};
  std::atomic<int> next_uncached{0};
  StatusLog log;
  Json login = {{"username", testing::ServerProcess::kUsername}, {"password", testing::ServerProcess::kPassword}};
  auto loop = [&](const std::string& kind, auto call) {
    while (!stop) {
      std::string p = phase.load();
      // Uncached webhooks are first called once the database is down.
      if (p == "before" && kind == "uncached webhook") {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      int status = static_cast<int>(call());
      // A call that outlasted its phase (one that waited for a connection until the
      // cluster was back) counts in neither.
      if (p == phase.load()) log.Add(p + "/" + kind, status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::vector<std::thread> load;
  load.emplace_back(loop, "cached webhook", [&] { return t.Inbound("POST", "/w/outage-cached").status; });
  load.emplace_back(loop, "uncached webhook", [&] {
    int i = next_uncached++ % kUncached;
    return t.Inbound("POST", "/w/outage-u" + std::to_string(i)).status;
  });
  load.emplace_back(loop, "admin API", [&] { return t.Api("GET", "/flow").status; });
  load.emplace_back(loop, "log-in", [&] {
    return t.Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}}, login.dump()).status;
  });

  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string cluster = limits.scripts_dir + "/pg-cluster";
  // Calls made while the cluster shuts down or starts count in neither phase.
  phase = "stopping";
  int stopped = std::system((cluster + " stop '" + limits.cluster_dir + "'").c_str());
  phase = "during";
  std::this_thread::sleep_for(std::chrono::seconds(limits.outage_seconds));
  phase = "restart";
  int started = std::system((cluster + " start '" + limits.cluster_dir + "' >/dev/null").c_str());
  // The pool reconnects on its own; the calls of the first seconds afterwards count
  // as "after" once the cluster answers again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase = "after";
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& th : load) th.join();
  if (stopped != 0 || started != 0) std::fprintf(stderr, "pg-cluster stop/start failed\n");

  auto only = [](const std::map<int, int>& counts, int status) {
    return !counts.empty() && counts.size() == 1 && counts.begin()->first == status;
  };
  for (const char* kind : {"cached webhook", "uncached webhook", "admin API", "log-in"}) {
    const auto& during = log.counts[std::string("during/") + kind];
    const auto& after = log.counts[std::string("after/") + kind];
    bool cached = std::string(kind) == "cached webhook";
    int want_during = cached ? 200 : 503;
    summary.Add({"outage", std::string(kind) + " during " + std::to_string(limits.outage_seconds) + " s down",
                 CountsText(during), "all " + std::to_string(want_during), only(during, want_during)});
    summary.Add({"outage", std::string(kind) + " after restart", CountsText(after), "all 200", only(after, 200)});
  }
}

}  // namespace quelta::reliability
