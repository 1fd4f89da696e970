// The JSON form of the run statistics and the run duration.

#include "pkg/engine2/stats.h"

#include <limits>

#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::engine2 {
namespace {

// Turns a run's statistics into one JSON object and measures how long a run took. ToJson fills a
// fresh string through AppendJson, which writes the counters, then both times through appendTime,
// then the duration already stored in the record. The default time point is a special case in both
// appendTime and DurationSeconds.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) {
    out += "\"0001-01-01T00:00:00Z\"";
    return;
  }
  out += '"';
  utils::AppendTime(out, std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  out += '"';
}

}  // namespace

double DurationSeconds(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
  int64_t ns;
  if (start == std::chrono::system_clock::time_point{}) {
    // Subtracting would measure only from the clock's epoch, so the cap is set directly.
    ns = std::numeric_limits<int64_t>::max();
  } else {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  }
  // Whole seconds and remainder are converted apart, so each is exact as a double before the
  // division: 2500000000 ns gives 2 + 0.5 = 2.5. Both parts are negative or zero when end precedes
  // start.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

void AppendJson(std::string& out, const TEngineStats& s) {
  // Row order is output order, and the keys are written unescaped.
  const std::pair<const char*, int64_t> counters[] = {
      {"count_inputs", s.CountInputs},           {"count_nodes_ran", s.CountNodesRan},
      {"count_node_inputs", s.CountNodeInputs},  {"count_node_outputs", s.CountNodeOutputs},
      {"count_node_errors", s.CountNodeErrors},  {"count_routed", s.CountRouted},
      {"count_queued", s.CountQueued},           {"count_outputs", s.CountOutputs},
      {"count_data_copies", s.CountDataCopies},  {"bytes_flow_input", s.BytesFlowInput},
      {"bytes_flow_output", s.BytesFlowOutput},  {"bytes_node_inputs", s.BytesNodeInputs},
      {"bytes_node_outputs", s.BytesNodeOutputs}, {"bytes_total", s.BytesTotal},
  };
  out += '{';
  for (const auto& [key, value] : counters) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
    // Right after the last counter too, since run_start follows.
    out += ',';
  }
  out += "\"run_start\":";
  appendTime(out, s.RunStart);
  out += ",\"run_end\":";
  appendTime(out, s.RunEnd);
  out += ",\"run_duration_sec\":";
  // A duration is always finite.
  (void)utils::AppendJsonNumber(out, s.RunDurationSec);
  out += '}';
}

std::string ToJson(const TEngineStats& stats) {
  std::string out;
  out.reserve(512);  // the form of any run's statistics, at once
  AppendJson(out, stats);
  return out;
}

}  // namespace quelta::engine2
