// A backlog of event-trigger runs: thousands of persistent events, raised through a
// webhook, for a trigger whose flow waits 1 s. Every run is made once and memory stays
// bounded, another trigger's runs start promptly meanwhile, and a SIGTERM in the middle
// of the backlog ends the server in time with the rest made after the restart.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/reliability/reliability.h"

namespace quelta::reliability {
namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string Fixed(double v, int digits = 1) {
  char out[32];
  std::snprintf(out, sizeof out, "%.*f", digits, v);
  return out;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The flows and triggers of a backlog: webhook "raise" raises "backlog.evt", whose
// trigger runs a flow that waits 1 s; webhook "other" raises "backlog.other", whose
// trigger runs a flow that does nothing.
void Arrange(const Target& t) {
  const std::string slow =
      t.Webhook("slow-flow", TaskFlow("backlog slow", Json::array({Node("w", "wait", {{"duration", "1s"}})})));
  const std::string quick = t.Webhook("quick-flow", TaskFlow("backlog quick", Json::array({Node("p", "passthrough", {})})));
  t.Webhook("raise", TaskFlow("backlog raise", Json::array({EventNode("ev", "backlog.evt")})));
  t.Webhook("other", TaskFlow("backlog other", Json::array({EventNode("ev", "backlog.other")})));
  for (const auto& [type, flow] : {std::pair{"backlog.evt", slow}, std::pair{"backlog.other", quick}}) {
    HttpResponse r = t.Api("POST", "/events/trigger",
                           Json{{"name", std::string("on ") + type}, {"event_type", type}, {"flow_id", flow}, {"active", true}});
    if (r.status != 201 && r.status != 200) throw std::runtime_error("trigger create failed: " + r.body);
  }
}

// Raises `n` events through webhook "raise" from 32 clients; gives the number answered 200.
int Raise(const Target& t, int n) {
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      while (next++ < n) {
        if (t.Inbound("POST", "/w/raise", {{"Content-Type", "application/json"}}, R"({"n":1})").status == 200) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  return ok;
}

int Count(const Target& t, const std::string& where) {
  return std::stoi(t.SqlValue("SELECT count(*) FROM event WHERE " + where));
}

// The trigger runs made for events of `type`, and the distinct events they were for.
std::pair<int, int> RunsFor(const Target& t, const std::string& type) {
  const std::string where = "event_type = 'trigger.event.ok' AND data->>'event_type' = '" + type + "'";
  return {Count(t, where),
          std::stoi(t.SqlValue("SELECT count(DISTINCT data->>'event_id') FROM event WHERE " + where))};
}

// Waits until `done` holds or `limit` passes, sampling the server's memory each second;
// gives whether it held.
template <class Done>
bool WaitFor(const Target& t, std::chrono::seconds limit, double& rssMax, Done done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    rssMax = std::max(rssMax, t.RssMiB());
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return done();
}

void Backlog(int events, Summary& summary) {
  Target t;
  Arrange(t);
  const double rssStart = t.RssMiB();
  const auto start = Clock::now();
  // The other trigger's events arrive every 100 ms while the backlog is worked off.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      (void)t.Inbound("POST", "/w/other", {{"Content-Type", "application/json"}}, "{}");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int raised = Raise(t, events);
  const double raiseSeconds = SecondsSince(start);
  double rssMax = rssStart;
  const bool finished = WaitFor(t, std::chrono::seconds(events / 20 + 120), rssMax, [&] {
    return Count(t, "event_type = 'backlog.evt' AND handled") >= raised;
  });
  const double seconds = SecondsSince(start);
  stop = true;
  other.join();
  const auto [runs, distinct] = RunsFor(t, "backlog.evt");
  const int stored = Count(t, "event_type = 'backlog.evt'");
  const std::string log = t.server->Log();
  const bool dropLines = log.find("[events] dropped") != std::string::npos;
  summary.Add({"backlog", std::to_string(events) + " persistent events, flow waits 1 s",
               std::to_string(raised) + " raised, " + std::to_string(stored) + " stored, " + std::to_string(runs) +
                   " runs for " + std::to_string(distinct) + " events in " + Fixed(seconds) + " s (raised in " +
                   Fixed(raiseSeconds) + " s); RSS " + Fixed(rssStart, 0) + " -> max " + Fixed(rssMax, 0) + " MiB",
               "all run once, none dropped, RSS < start + 256 MiB",
               finished && raised == events && stored == raised && runs == raised && distinct == raised && !dropLines &&
                   rssMax < rssStart + 256});

  // The other trigger's run delay: from its event to its run's start (the result
  // event's time less the run's duration).
  const std::string delays = t.SqlValue(
      "SELECT coalesce(string_agg(round(d)::text, ','), '') FROM ("
      "SELECT extract(epoch FROM (ok.\"timestamp\" - src.\"timestamp\")) * 1000 - (ok.data->>'duration_ms')::float AS d "
      "FROM event ok JOIN event src ON src.id::text = ok.data->>'event_id' "
      "WHERE ok.event_type = 'trigger.event.ok' AND src.event_type = 'backlog.other') x");
  std::vector<double> samples;
  for (size_t at = 0; at < delays.size();) {
    size_t comma = delays.find(',', at);
    if (comma == std::string::npos) comma = delays.size();
    samples.push_back(std::stod(delays.substr(at, comma - at)));
    at = comma + 1;
  }
  const size_t n = samples.size();
  const double p50 = Percentile(samples, 50), p99 = Percentile(samples, 99);
  summary.Add({"backlog", "another trigger's run delay meanwhile",
               std::to_string(n) + " runs: p50 " + Fixed(p50, 0) + " ms, p99 " + Fixed(p99, 0) + " ms",
               "p99 <= 100 ms", n > 0 && p99 <= 100});
  (void)t.server->Stop();
}

void TermInBacklog(int events, Summary& summary) {
  Target t;
  Arrange(t);
  const int raised = Raise(t, events);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto stopAt = Clock::now();
  const int status = t.server->Stop();
  const double stopSeconds = SecondsSince(stopAt);
  const int made = Count(t, "event_type = 'backlog.evt' AND handled");
  const int owed = Count(t, "event_type = 'backlog.evt' AND runs_due AND claimed_by IS NULL");
  const std::string last = t.SqlValue("SELECT event_type FROM event ORDER BY \"timestamp\" DESC LIMIT 1");
  summary.Add({"backlog", "SIGTERM with " + std::to_string(events) + " events owed",
               "stopped in " + Fixed(stopSeconds) + " s, exit " + std::to_string(status) + "; " + std::to_string(made) +
                   " made, " + std::to_string(owed) + " left owed; last event " + last,
               "<= 70 s, exit 0, server.bye last", stopSeconds <= 70 && status == 0 && last == "server.bye" &&
                                                      made + owed == raised});

  t.server->Restart();
  double rssMax = 0;
  const bool finished = WaitFor(t, std::chrono::seconds(events / 20 + 120), rssMax, [&] {
    return Count(t, "event_type = 'backlog.evt' AND handled") >= raised;
  });
  const auto [runs, distinct] = RunsFor(t, "backlog.evt");
  summary.Add({"backlog", "after the restart",
               std::to_string(runs) + " runs for " + std::to_string(distinct) + " of " + std::to_string(raised) + " events",
               "every event run once", finished && runs == raised && distinct == raised});
  (void)t.server->Stop();
}

}  // namespace

void Backlogs(Summary& summary) {
  Backlog(EnvInt("RELIABILITY_BACKLOG_EVENTS", 10000), summary);
  TermInBacklog(EnvInt("RELIABILITY_TERM_EVENTS", 3000), summary);
}

}  // namespace quelta::reliability
