#pragma once

// Counters, byte totals and times of one run.

#include <chrono>
#include <cstdint>
#include <string>


namespace quelta::engine2 {

// Statistics of one run, written only by the engine. Counters that nodes of a
// parallel level change are changed under the engine's write lock.
struct TEngineStats {
  int64_t CountInputs = 0;
  int64_t CountNodesRan = 0;
  int64_t CountNodeInputs = 0;
  int64_t CountNodeOutputs = 0;
  int64_t CountNodeErrors = 0;
  int64_t CountRouted = 0;
  int64_t CountQueued = 0;
  int64_t CountOutputs = 0;
  int64_t CountDataCopies = 0;
  int64_t BytesFlowInput = 0;
  int64_t BytesFlowOutput = 0;
  int64_t BytesNodeInputs = 0;
  int64_t BytesNodeOutputs = 0;
  int64_t BytesTotal = 0;
  // The default time point stands for "no time": it is written as the zero time
  // 0001-01-01T00:00:00Z and a duration measured from it saturates.
  std::chrono::system_clock::time_point RunStart{};
  std::chrono::system_clock::time_point RunEnd{};
  double RunDurationSec = 0;

};

// Appends the JSON form of the statistics: "count_inputs", ..., "bytes_total",
// "run_start", "run_end" (RFC 3339 texts; the zero time as
// "0001-01-01T00:00:00Z"), "run_duration_sec", in this order. Never fails.
void AppendJson(std::string& out, const TEngineStats& stats);
std::string ToJson(const TEngineStats& stats);

// Seconds from start to end with nanosecond resolution. A start that is the zero
// time (preparation failed) is thousands of years back: the count of nanoseconds
// is then capped at the largest 64-bit value, 9223372036.854776 seconds.
double DurationSeconds(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);

}  // namespace quelta::engine2
