/*
 * Builds the server's metric series once per process and counts flow runs into them. Code
 * elsewhere reaches the series through one shared instance, which the first call creates. A
 * finished run goes through one function that picks its outcome label, updates the counter and,
 * when there is a duration, the histogram.
 */
#include "pkg/server/runtime/server_metrics.h"

namespace quelta::server {

// Registry is the first member, so it exists before the references that are bound to series inside
// it. The order of label names here must match the order of values given to With: source first,
// then status.
ServerMetrics::ServerMetrics()
    : Requests(Registry.AddCounter("quelta_http_requests_total", "HTTP requests answered, by listener, route group and status",
                                   {"listener", "group", "status"})),
      RequestTime(Registry.AddHistogram("quelta_http_request_duration_seconds",
                                        "Time from a request read to its answer, by listener and route group",
                                        {"listener", "group"}, metrics::kLatencyBuckets)),
      FlowRuns(Registry.AddCounter("quelta_flow_runs_total", "Flow runs, by source and outcome", {"source", "status"})),
      FlowRunTime(Registry.AddHistogram("quelta_flow_run_duration_seconds", "Wall time of flow runs, by source",
                                        {"source"}, metrics::kLatencyBuckets)),
      EventsRaised(Registry.AddCounter("quelta_events_raised_total", "Events raised (system and flow events)").Get()),
      EventsStored(Registry.AddCounter("quelta_events_stored_total", "Events written to the database").Get()),
      EventsDropped(Registry.AddCounter("quelta_events_dropped_total",
                                        "Events refused by the full or closed event queue").Get()),
      TriggerRunsWaiting(Registry.AddGauge("quelta_trigger_runs_waiting",
                                           "Event trigger runs waiting for a trigger runner").Get()),
      ScheduleFirings(Registry.AddCounter("quelta_schedule_firings_total", "Schedule trigger jobs fired").Get()),
      RunsRecorded(Registry.AddCounter("quelta_run_history_written_total", "Run history records written").Get()),
      RunRecordsDropped(Registry.AddCounter("quelta_run_history_dropped_total",
                                            "Run history records lost: the oldest unwritten ones of a full buffer, "
                                            "or a batch the database refused").Get()) {}

ServerMetrics& Metrics() {
  // Initialisation of a function's static is thread-safe in C++, so simultaneous first calls still
  // make one instance.
  static ServerMetrics* metrics = new ServerMetrics();
  return *metrics;
}

std::string_view CountFlowRun(std::string_view source, const Result<engine2::RunResult>& run) {
  const std::string_view outcome = !run ? "rejected" : run->Ran ? "ok" : "error";
  ServerMetrics& m = Metrics();
  m.FlowRuns.With({source, outcome}).Add();
  // A rejected run has no result to take a time from, so it is counted but not timed. An elapsed
  // 250 milliseconds is observed as 0.25.
  if (run) m.FlowRunTime.With({source}).Observe(std::chrono::duration<double>(run->Elapsed).count());
  return outcome;
}

}  // namespace quelta::server
