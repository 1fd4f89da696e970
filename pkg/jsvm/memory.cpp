// The memory of one evaluation, and the few places of the process for
// evaluations that hold much of it.

#include <js/ArrayBuffer.h>
#include <js/GCAPI.h>
#include <jsfriendapi.h>

#include <cstdio>
#include <cstring>

#include "pkg/jsvm/internal.h"
#include "pkg/jsvm/stats.h"
#include "pkg/utils/mutex.h"

namespace quelta::jsvm::internal {
namespace {

// The places for evaluations that hold large values. Each evaluation is held
// to the memory limit by itself, but sixty-four workers each near it would
// together take gigabytes: a place is held to the end of its evaluation, so
// the large evaluations alive at once hold at most LargeEvaluations times the
// limit, and the others wait for a place (evaluations end within their time
// limit, so a wait is short).
class LargePlaces {
 public:
  bool Take(std::chrono::steady_clock::time_point until) EXCLUDES(mu_) {
    utils::MutexLock lock(mu_);
    if (!cv_.WaitUntil(lock, until, [this]() REQUIRES(mu_) { return taken_ < ProcessLimits().LargeEvaluations; })) {
      return false;
    }
    ++taken_;
    return true;
  }

  void Give() EXCLUDES(mu_) {
    {
      utils::MutexLock lock(mu_);
      --taken_;
    }
    cv_.NotifyOne();
  }

 private:
  utils::Mutex mu_;
  utils::CondVar cv_;
  int taken_ GUARDED_BY(mu_) = 0;
};

LargePlaces& ThePlaces() {
  static LargePlaces* places = new LargePlaces();  // lives as long as the process
  return *places;
}

// Where the interpreter keeps the byte counts of a zone: its GC heap, and the
// malloc bytes it accounts to the zone's cells (the chars of flat strings,
// the elements of arrays once they leave the nursery, array buffers, hash
// tables). The first has a public accessor, the second none: both are read
// at their place in the zone, which CheckZoneCounters confirms once.
constexpr std::size_t kGcBytesOffset = 0x28;
constexpr std::size_t kMallocBytesOffset = 0x58;
bool g_countMalloc = false;  // set once at start-up, before any other context

std::size_t ReadCounter(const JS::Zone* zone, std::size_t offset) {
  std::size_t value;
  // The counters are atomic words the interpreter updates as it allocates; a
  // relaxed read from another thread sees a recent value.
  __atomic_load(reinterpret_cast<const std::size_t*>(reinterpret_cast<const char*>(zone) + offset), &value,
                __ATOMIC_RELAXED);
  return value;
}

}  // namespace

std::size_t ZoneBytes(const JS::Zone* zone) {
  if (!zone) return 0;
  return ReadCounter(zone, kGcBytesOffset) + (g_countMalloc ? ReadCounter(zone, kMallocBytesOffset) : 0);
}

void CheckZoneCounters(JSContext* cx, JSObject* global) {
  JS::Zone* zone = js::GetObjectZoneFromAnyThread(global);
  bool gcMatches = ReadCounter(zone, kGcBytesOffset) == js::GetGCHeapUsageForObjectZone(global);
  constexpr std::size_t kProbe = 4u << 20;
  std::size_t before = ReadCounter(zone, kMallocBytesOffset);
  JSAutoRealm realm(cx, global);
  JS::RootedObject probe(cx, JS::NewArrayBuffer(cx, kProbe));
  std::size_t after = ReadCounter(zone, kMallocBytesOffset);
  g_countMalloc = gcMatches && probe && after >= before + kProbe && after < before + 2 * kProbe;
  if (!probe) JS_ClearPendingException(cx);
  if (!g_countMalloc) {
    std::fputs("warning: the script interpreter's malloc counter was not found: script memory limits count its heap only\n",
               stderr);
  }
}

std::string MemoryMessage() {
  return "out of memory: the script used more than " + std::to_string(ProcessLimits().HeapBytes >> 20) + " MB";
}

std::string PlacesMessage() { return "out of memory: too many scripts hold large values at once"; }

EvaluationMemory::EvaluationMemory(JSObject* global)
    : zone_(js::GetObjectZoneFromAnyThread(global)), atStart_(ZoneBytes(zone_)) {}

EvaluationMemory::~EvaluationMemory() {
  if (holdsPlace_) ThePlaces().Give();
}

std::size_t EvaluationMemory::Held() const {
  std::size_t now = ZoneBytes(zone_);  // a collection since the start may leave less
  return (now > atStart_ ? now - atStart_ : 0) + results_;
}

bool EvaluationMemory::TakePlace(std::chrono::steady_clock::time_point until) {
  wasLarge_ = true;
  if (!holdsPlace_) holdsPlace_ = ThePlaces().Take(until);
  return holdsPlace_;
}

bool EvaluationMemory::Admit(JSContext* cx, std::size_t total, ConversionFault& fault) {
  const Limits& limits = ProcessLimits();
  if (total <= limits.LargeValueBytes) return true;
  wasLarge_ = true;
  if (total > limits.HeapBytes) {
    fault = {MemoryMessage(), true};
    Stats().MemoryRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!holdsPlace_ && !TakePlaceUncharged(cx)) {
    fault = {PlacesMessage(), true};
    Stats().MemoryRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace quelta::jsvm::internal
