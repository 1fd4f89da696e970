// SIGTERM and SIGKILL under load: a webhook whose flow raises one persistent event per
// call, called from many clients until the signal; then the events the callers were
// told about are counted against the rows stored.

#include <atomic>
#include <mutex>
#include <signal.h>
#include <thread>

#include "tests/reliability/reliability.h"

namespace quelta::reliability {
namespace {

struct Tally {
  std::atomic<int> sent{0};
  std::atomic<int> answered_ok{0};     // 200: the event was raised
  std::atomic<int> answered_other{0};  // another status
  std::atomic<int> refused{0};         // no connection (the listener had closed)
  std::atomic<int> dropped{0};         // connected, then closed without an answer
};

void RunUntilSignal(bool kill, const Limits& limits, Summary& summary) {
  Target t;
  t.Webhook("signal", TaskFlow("signal", Json::array({EventNode("ev", "reliability.call")})));
  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        ++tally.sent;
        HttpResponse r = t.Inbound("POST", "/w/signal", {{"Content-Type", "application/json"}}, R"({"n":1})");
        if (r.status == 200) ++tally.answered_ok;
        else if (r.status != 0) ++tally.answered_other;
        else if (r.error.find("connect to") != std::string::npos || r.error.find("Couldn't connect") != std::string::npos)
          ++tally.refused;
        else ++tally.dropped;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(limits.signal_load_seconds));
  int status = kill ? t.server->Kill() : t.server->Stop();
  // Clients still sending meet a closed port; a short while of that is enough.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& c : clients) c.join();
  int stored = std::stoi(t.SqlValue("SELECT count(*) FROM event WHERE event_type = 'reliability.call'"));
  // Events the server's queue refused are logged, one line each.
  int queue_drops = 0;
  std::string log = t.server->Log();
  for (size_t at = log.find("[events] dropped"); at != std::string::npos; at = log.find("[events] dropped", at + 1))
    ++queue_drops;
  std::string name = kill ? "SIGKILL" : "SIGTERM";
  std::string figures = std::to_string(tally.answered_ok) + " raised (200), " + std::to_string(stored) + " stored, " +
                        std::to_string(queue_drops) + " logged as dropped; " +
                        std::to_string(tally.dropped) + " dropped unanswered, " + std::to_string(tally.refused) +
                        " refused, " + std::to_string(tally.answered_other) + " other; exit " + std::to_string(status);
  summary.Add({"signals", name + " after " + std::to_string(limits.signal_load_seconds) + " s at 32 clients", figures,
               "stored >= raised (none lost)", stored >= tally.answered_ok});
  if (!kill) {
    summary.Add({"signals", "SIGTERM: requests that arrived are answered", std::to_string(tally.dropped) + " dropped",
                 "0 dropped, exit 0", tally.dropped == 0 && status == 0});
  }
}

}  // namespace

void Signals(const Limits& limits, Summary& summary) {
  RunUntilSignal(false, limits, summary);
  RunUntilSignal(true, limits, summary);
}

}  // namespace quelta::reliability
