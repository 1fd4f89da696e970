#pragma once
// The server's series in the process's metrics registry, and the one-line calls
// that count at the places where the facts arise. What other owners already
// count (the database pool, the store cache, script evaluations, the process
// itself) is read when /metrics is scraped (routes_health.cpp).

#include <string_view>

#include "pkg/engine2/run.h"
#include "pkg/metrics/metrics.h"
#include "pkg/utils/error.h"

namespace quelta::server {

// Made on first use and never destroyed, so counting from any thread at any
// time (a trigger run ending during shutdown) is safe. Thread-safe.
struct ServerMetrics {
  metrics::Registry Registry;
  metrics::Family<metrics::Counter>& Requests;         // listener, group, status
  metrics::Family<metrics::Histogram>& RequestTime;    // listener, group
  metrics::Family<metrics::Counter>& FlowRuns;         // source, status
  metrics::Family<metrics::Histogram>& FlowRunTime;    // source
  metrics::Counter& EventsRaised;
  metrics::Counter& EventsStored;
  metrics::Counter& EventsDropped;
  metrics::Gauge& TriggerRunsWaiting;
  metrics::Counter& ScheduleFirings;
  metrics::Counter& RunsRecorded;        // run history records written
  metrics::Counter& RunRecordsDropped;   // run history records lost (a full buffer, a failed write)

  ServerMetrics();
};

ServerMetrics& Metrics();

// Counts a finished flow run of `source` ("webhook", "link", "scheduler",
// "event", "editor") with its wall time, and gives how it ended: "ok", "error"
// (the run failed) or "rejected" (the flow refused its input; nothing ran).
std::string_view CountFlowRun(std::string_view source, const Result<engine2::RunResult>& run);

}  // namespace quelta::server
