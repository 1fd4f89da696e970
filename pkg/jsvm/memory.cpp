// The memory of one evaluation's host values, and the few places of the
// process for evaluations that hold large ones.

#include <js/GCAPI.h>

#include <condition_variable>
#include <mutex>

#include "pkg/jsvm/internal.h"
#include "pkg/jsvm/stats.h"

namespace quelta::jsvm::internal {
namespace {

// The places for evaluations that hold large values. Each evaluation is held
// to the memory limit by itself, but sixty-four workers each converting a
// result near it would together take gigabytes: a place is held to the end of
// its evaluation, so the large evaluations alive at once hold at most
// LargeEvaluations times the limit, and the others wait for a place until
// their own time limit (conversions take milliseconds, so a wait is short).
class LargePlaces {
 public:
  bool Take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return taken_ < ProcessLimits().LargeEvaluations; })) {
      return false;
    }
    ++taken_;
    return true;
  }

  void Give() {
    {
      std::lock_guard lock(mu_);
      --taken_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;  // guarded by mu_
};

LargePlaces& ThePlaces() {
  static LargePlaces* places = new LargePlaces();  // lives as long as the process
  return *places;
}

std::size_t HeapBytes(JSContext* cx) { return JS_GetGCParameter(cx, JSGC_BYTES); }

}  // namespace

std::string MemoryMessage() {
  return "out of memory: the script used more than " + std::to_string(ProcessLimits().HeapBytes >> 20) + " MB";
}

EvaluationMemory::EvaluationMemory(JSContext* cx) : heapAtStart_(HeapBytes(cx)) {}

EvaluationMemory::~EvaluationMemory() {
  if (holdsPlace_) ThePlaces().Give();
}

std::size_t EvaluationMemory::Held(JSContext* cx) const {
  std::size_t heap = HeapBytes(cx);  // a collection since the start may leave less
  return (heap > heapAtStart_ ? heap - heapAtStart_ : 0) + results_;
}

bool EvaluationMemory::Admit(std::size_t total, std::chrono::steady_clock::time_point deadline,
                             ConversionFault& fault) {
  const Limits& limits = ProcessLimits();
  if (total <= limits.LargeValueBytes) return true;
  wasLarge_ = true;
  if (total > limits.HeapBytes) {
    fault = {MemoryMessage(), true};
    Stats().MemoryRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!holdsPlace_ && !(holdsPlace_ = ThePlaces().Take(deadline))) {
    fault = {"out of memory: too many scripts hold large values at once", true};
    Stats().MemoryRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace quelta::jsvm::internal
