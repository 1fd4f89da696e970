// The reliability suite's program: runs each section against the real server on the
// private cluster that scripts/reliability started, and prints the summary table.
// Exits 1 when any row did not hold.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/reliability/reliability.h"

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// not the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  using namespace quelta::reliability;
  Limits limits;
  // The fallbacks are the defaults in Limits, so those stay the only place where they are set.
  limits.soak_seconds = EnvInt("RELIABILITY_SOAK_SECONDS", limits.soak_seconds);
  limits.soak_connections = EnvInt("RELIABILITY_SOAK_CONNECTIONS", limits.soak_connections);
  limits.outage_seconds = EnvInt("RELIABILITY_OUTAGE_SECONDS", limits.outage_seconds);
  const char* cluster = std::getenv("RELIABILITY_CLUSTER_DIR");
  const char* scripts = std::getenv("RELIABILITY_SCRIPTS_DIR");
  if (!cluster || !scripts) {
    std::fprintf(stderr, "run through scripts/reliability (RELIABILITY_CLUSTER_DIR is not set)\n");
    // Differs from the 1 used for failed rows, so a caller can tell a wrong start from a failed
    // run.
    return 2;
  }
  limits.cluster_dir = cluster;
  limits.scripts_dir = scripts;

  Summary summary;
  // An exception becomes a failed row, so the sections after it still run and the exit status
  // still shows it.
  auto section = [&](const char* name, auto run) {
    std::printf("== %s\n", name);
    std::fflush(stdout);
    try {
      run();
    } catch (const std::exception& e) {
      summary.Add({name, "section did not finish", e.what(), "finishes", false});
    }
  };
  {
    Target t;
    section("soak", [&] { Soak(t, limits, summary); });
    // Comes before the scripts section, which calls the hostile-plain webhook registered here.
    section("bad input", [&] { BadInput(t, summary); });
    section("scripts", [&] { HostileScripts(t, summary); });
    section("tokens", [&] { TokenRefusals(t, summary); });
    section("outage", [&] { Outage(t, limits, summary); });
    bool alive = t.server->Running();
    summary.Add({"server", "still running after the sections above", alive ? "running" : "ENDED", "running", alive});
    // Stop is called only on a server that still runs; one that has ended is already recorded as a
    // failed row.
    if (alive) {
      int status = t.server->Stop();
      summary.Add({"server", "SIGTERM after the sections", "exit " + std::to_string(status), "exit 0", status == 0});
    }
  }
  section("signals", [&] { Signals(limits, summary); });
  section("backlog", [&] { Backlogs(summary); });
  // The count is reduced to 0 or 1 because an exit status keeps only eight bits: 256 failed rows
  // would read as success.
  return summary.Print() == 0 ? 0 : 1;
}
