#pragma once
// Process-wide counts of script evaluations, read by the metrics.

#include <atomic>
#include <cstdint>

namespace quelta::jsvm {

// Relaxed atomic counters: any thread bumps and reads them without a lock.
struct EvaluationStats {
  std::atomic<std::uint64_t> Runs{0};           // scripts run (Vm::Run)
  std::atomic<std::uint64_t> TimedOut{0};       // runs the time limit stopped
  std::atomic<std::uint64_t> MemoryRefused{0};  // runs and values the memory limit refused
};

inline EvaluationStats& Stats() {
  static EvaluationStats stats;
  return stats;
}

}  // namespace quelta::jsvm
