// The interpreter of the process: start-up, one context per thread, the
// watchdog that enforces time limits, and the evaluation instance `Vm`.

#include <js/Array.h>
#include <js/BuildId.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>
#include <jsfriendapi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/jsvm/internal.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"
#include "pkg/jsvm/stats.h"

namespace quelta::jsvm {
namespace {

using Clock = std::chrono::steady_clock;

// Dead realms are only freed by a full collection; without one every so often
// a context runs out of heap after about a thousand evaluations. A context
// collects once the heap has grown by kGarbagePerGc since its last collection
// (a short script leaves about 15 KB, so every thirty-odd evaluations), and
// after kEvaluationsPerGc evaluations at the latest, for the memory of dead
// realms that lies outside the heap. Each collection costs about as much as a
// short evaluation whatever it finds, so collecting after every few made a
// loaded server a fifth slower; collecting far less often let each context
// hold many megabytes that went back to the system and were faulted in again.
// Threads that call CollectGarbageIfDue between their evaluations collect
// there, off the path of an answer; an evaluation itself collects only at
// twice the amount.
constexpr std::uint32_t kGarbagePerGc = 512u << 10;
constexpr int kEvaluationsPerGc = 100;

// Collections less than this apart keep the pages they free (TuneCollector).
constexpr std::uint32_t kFrequentCollectionsMs = 24 * 60 * 60 * 1000;

// See ThreadContext::spare.
constexpr unsigned kResampleSpares = 16;

// Why a script was stopped from outside.
constexpr int kStopNone = 0;
constexpr int kStopTime = 1;
constexpr int kStopMemory = 2;

// How often the watchdog looks at the deadlines and at the memory of the
// evaluations while scripts run, and how long it keeps looking after the last one
// ended before it sleeps until the next is armed (so back-to-back evaluations
// never have to wake it).
constexpr auto kWatchPeriod = std::chrono::milliseconds(10);
constexpr auto kWatchLinger = std::chrono::seconds(1);

Limits g_limits;
std::atomic<bool> g_initialized{false};

}  // namespace

// The interpreter state of one thread, alive for the thread's life.
struct internal::ThreadContext {
  JSContext* cx = nullptr;
  // The arming of the current evaluation: its number (counted by the owning
  // thread) shifted left by two, plus one of kIdle, kArmed or kStopped + the
  // reason (kStop*). The watchdog stops an evaluation only by moving this word
  // from the armed state of that very evaluation, so a stop can never land in
  // a later one; the interrupt callback, which the interpreter also calls for
  // reasons of its own, stops the script only in the stopped state.
  std::atomic<std::uint64_t> arming{0};
  // When the armed evaluation must end, in steady-clock ticks; written before
  // `arming` is armed.
  std::atomic<Clock::rep> deadline{0};
  std::uint64_t evaluationCount = 0;  // owner thread only
  // The zone of the thread's evaluations (see zoneAnchor), and what the
  // interpreter accounted to it when the armed evaluation began (written
  // before `arming` is armed): the watchdog stops an evaluation that grew it
  // by more than the memory limit.
  std::atomic<const JS::Zone*> zone{nullptr};
  std::atomic<std::size_t> bytesAtArm{0};
  // Set by the watchdog when the armed evaluation grew past
  // Limits::LargeValueBytes: the interrupt callback then takes a place for
  // large values on the owner thread, and notes a wait in vain.
  std::atomic<bool> placeWanted{false};
  bool placeRefused = false;  // owner thread only
  // The watchdog's own notes (its thread only): the arming it last saw, and
  // whether it asked that evaluation to take a place.
  std::uint64_t seenArming = 0;
  bool placeAsked = false;
  // The promise jobs of the thread's evaluations.
  std::unique_ptr<internal::PromiseJobs> jobs;
  // Evaluations and heap bytes since the last collection (owner thread only).
  int evaluationsSinceGc = 0;
  std::uint32_t heapAfterGc = 0;
  // The memory of the evaluation running now (owner thread only): each
  // instance sets it on entry to the calls that convert values.
  internal::EvaluationMemory* active = nullptr;
  // A global made once per thread whose zone every later global joins: code
  // the interpreter compiles for its built-ins is kept per zone, and a zone of
  // its own per evaluation made each one pay for that again.
  std::unique_ptr<JS::PersistentRootedObject> zoneAnchor;
  // Compiled scripts by their exact text (node code and conditions repeat on
  // every run). A compiled script holds no global state: each evaluation
  // instantiates its own copy in its own fresh global.
  std::unordered_map<std::string, RefPtr<JS::Stencil>> compiled;
  std::size_t compiledBytes = 0;
  // The instance the next GetVm hands out, made in the quiet moment after the
  // thread's last answer (CollectGarbageIfDue): no script has run in it. When
  // the thread's last script used arrays, their built-ins are made in it too;
  // every kResampleSpares-th spare is left without, so that a thread whose
  // scripts stopped using them stops making them.
  std::optional<Vm> spare;
  bool lastUsedArrays = false;
  unsigned sparesWithArrays = 0;

  static constexpr std::uint64_t kIdle = 0;
  static constexpr std::uint64_t kArmed = 1;
  static constexpr std::uint64_t kStopped = 1;  // + kStopTime or kStopMemory
  static std::uint64_t State(std::uint64_t arming) { return arming & 3; }

  ~ThreadContext();
};

namespace {

using internal::ThreadContext;

// The one thread that stops scripts, for all contexts: those running past
// their deadline, and those that grew the memory the interpreter accounts to
// their zone by more than the memory limit since they started (the
// interpreter caps its own heap, but not the memory behind large arrays and
// strings). An evaluation that grew it past Limits::LargeValueBytes is asked
// to take a place for large values. Arming and disarming are a few
// atomic operations on the context (no lock, no system call): the watchdog
// looks at every registered context each period while any is armed. Contexts
// register when made and leave before they are destroyed, under the mutex the
// watchdog holds while it looks, so it never touches a destroyed context.
class Watchdog {
 public:
  // The loop never ends: the watchdog lives as long as the process.
  void Start() {
    if (!thread_.Submit([this] { Loop(); })) {
      std::fputs("fatal: the script watchdog could not start\n", stderr);
      std::abort();
    }
  }

  void Register(ThreadContext& tc) {
    utils::MutexLock lock(mu_);
    contexts_.push_back(&tc);
  }

  void Unregister(ThreadContext& tc) {
    utils::MutexLock lock(mu_);
    contexts_.erase(std::find(contexts_.begin(), contexts_.end(), &tc));
  }

  void Arm(ThreadContext& tc, std::chrono::nanoseconds limit) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    tc.deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    tc.bytesAtArm.store(internal::ZoneBytes(tc.zone.load()), std::memory_order_relaxed);
    tc.placeWanted.store(false, std::memory_order_relaxed);
    tc.placeRefused = false;
    tc.arming.store((++tc.evaluationCount << 2) | ThreadContext::kArmed, std::memory_order_release);
    armed_.fetch_add(1);
    if (sleeping_.load()) {
      utils::MutexLock lock(mu_);
      cv_.NotifyOne();
    }
  }

  // Returns why the script was stopped while armed (kStop*).
  int Disarm(ThreadContext& tc) {
    std::uint64_t was = tc.arming.exchange(tc.evaluationCount << 2);
    if (ThreadContext::State(was) == ThreadContext::kIdle) return kStopNone;
    armed_.fetch_sub(1);
    std::uint64_t state = ThreadContext::State(was);
    return state == ThreadContext::kArmed ? kStopNone : static_cast<int>(state - ThreadContext::kStopped);
  }

  // Whether the evaluation armed on `tc` has been stopped.
  static bool Stopped(const ThreadContext& tc) {
    return ThreadContext::State(tc.arming.load()) > ThreadContext::kArmed;
  }

 private:
  void Loop() {
    utils::MutexLock lock(mu_);
    auto lastArmed = Clock::now();
    for (;;) {
      auto now = Clock::now();
      if (armed_.load() > 0) {
        lastArmed = now;
        Look(now);
      } else if (now - lastArmed > kWatchLinger) {
        sleeping_ = true;
        cv_.Wait(lock, [this] { return armed_.load() > 0; });
        sleeping_ = false;
        continue;
      }
      (void)cv_.WaitUntil(lock, now + kWatchPeriod);
    }
  }

  void Look(Clock::time_point now) REQUIRES(mu_) {
    for (ThreadContext* tc : contexts_) {
      std::uint64_t arming = tc->arming.load(std::memory_order_acquire);
      if (ThreadContext::State(arming) != ThreadContext::kArmed) continue;
      if (tc->seenArming != arming) {
        tc->seenArming = arming;
        tc->placeAsked = false;
      }
      std::size_t atArm = tc->bytesAtArm.load(std::memory_order_relaxed);
      std::size_t bytes = internal::ZoneBytes(tc->zone.load());
      std::size_t grown = bytes > atArm ? bytes - atArm : 0;
      int stop = kStopNone;
      if (tc->deadline.load(std::memory_order_relaxed) <= now.time_since_epoch().count()) {
        stop = kStopTime;
      } else if (grown > g_limits.HeapBytes) {
        stop = kStopMemory;
      } else if (grown > g_limits.LargeValueBytes && !tc->placeAsked) {
        // A request that lands after the evaluation ended makes the next one
        // take a place it did not need, for its short run: harmless.
        tc->placeAsked = true;
        tc->placeWanted.store(true);
        JS_RequestInterruptCallback(tc->cx);
      }
      if (stop == kStopNone) continue;
      std::uint64_t stopped = (arming & ~std::uint64_t{3}) | (ThreadContext::kStopped + stop);
      // Fails when the evaluation has ended meanwhile: then it is left alone.
      if (tc->arming.compare_exchange_strong(arming, stopped)) JS_RequestInterruptCallback(tc->cx);
    }
  }

  utils::Mutex mu_;
  utils::CondVar cv_;
  std::vector<ThreadContext*> contexts_ GUARDED_BY(mu_);
  std::atomic<int> armed_{0};
  std::atomic<bool> sleeping_{false};
  utils::Executor thread_{"script watchdog", 1};
};

Watchdog& TheWatchdog() {
  static Watchdog* watchdog = new Watchdog();  // lives as long as the process
  return *watchdog;
}

}  // namespace

internal::ThreadContext::~ThreadContext() {
  if (!cx) return;
  TheWatchdog().Unregister(*this);
  spare.reset();
  compiled.clear();
  zoneAnchor.reset();
  if (jobs) jobs->Release();
  JS_DestroyContext(cx);
}

namespace {

bool BuildId(JS::BuildIdCharVector* buildId) {
  static const char kId[] = "quelta-jsvm";
  return buildId->append(kId, sizeof(kId) - 1);
}

// Returning false without a pending exception ends the script in a way no
// try/catch/finally can intercept. An evaluation the watchdog found large
// takes a place for large values here, on its own thread, or ends.
bool OnInterrupt(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (!tc) return true;
  if (tc->placeWanted.exchange(false) && tc->active && !internal::TakePlaceUncharged(cx)) {
    tc->placeRefused = true;
    return false;
  }
  return !Watchdog::Stopped(*tc);
}

// The stack the interpreter may use on this thread: the configured quota, but
// never more than three quarters of what the thread really has.
std::size_t StackQuota() {
  std::size_t quota = g_limits.StackBytes;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0) {
      quota = std::min(quota, size / 4 * 3);
    }
    pthread_attr_destroy(&attr);
  }
  return quota;
}

thread_local std::unique_ptr<ThreadContext> t_context;

ThreadContext* CurrentContext();
using internal::kGlobalClass;

// The first context of the process, on a thread of its own from InitProcess to
// ShutdownProcess. Every later context is a child of its runtime and shares
// its built-in self-hosted code and permanent atoms instead of building its
// own. Compiling that code takes tens of milliseconds, so it is done while the
// process goes on starting; the first context of any other thread waits for it.
class FirstContext {
  static inline thread_local bool t_isFirst = false;

 public:
  void Start() {
    const bool started = thread_.Submit([this] {
      t_isFirst = true;
      ThreadContext* tc = CurrentContext();
      if (!tc) {
        std::fputs("fatal: the script interpreter could not make a context\n", stderr);
        std::abort();
      }
      CheckCounters(tc->cx);
      utils::MutexLock lock(mu_);
      runtime_ = JS_GetRuntime(tc->cx);
      cv_.NotifyAll();
      cv_.Wait(lock, [this]() REQUIRES(mu_) { return stopping_; });
      lock.Unlock();
      t_context.reset();
      t_isFirst = false;  // the executor's thread may run other work later
    });
    if (!started) {
      std::fputs("fatal: the script interpreter could not start its first context\n", stderr);
      std::abort();
    }
  }

  // The runtime of the first context, once it is made.
  JSRuntime* Runtime() {
    utils::MutexLock lock(mu_);
    cv_.Wait(lock, [this]() REQUIRES(mu_) { return runtime_ != nullptr; });
    return runtime_;
  }

  // Destroys the first context (after every other one) and ends its thread.
  void Stop() {
    {
      utils::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.Wait();
    utils::MutexLock lock(mu_);
    runtime_ = nullptr;
    stopping_ = false;
  }

  // Whether the calling thread is the first context's own.
  static bool OnItsThread() { return t_isFirst; }

 private:
  // Before any other context is made (see CheckZoneCounters).
  static void CheckCounters(JSContext* cx) {
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (global) internal::CheckZoneCounters(cx, global);
  }

  utils::Mutex mu_;
  utils::CondVar cv_;
  JSRuntime* runtime_ GUARDED_BY(mu_) = nullptr;
  bool stopping_ GUARDED_BY(mu_) = false;
  utils::Executor thread_{"script first", 1};
};

// The thread that runs the interpreter's helper tasks (the parallel and
// background parts of collections) for every context, in place of the
// interpreter's own pool of a thread per processor. With that pool a
// collection under load took 2.4 ms of wall time for 0.8 ms of processor time:
// for every task its threads woke, fought over the interpreter's task lock and
// were woken again, while the collecting worker waited for them and held its
// lane's place. With one helper a task that has not started when the
// collection needs it runs on the collecting thread itself, and a collection
// takes about 1.1 ms.
class HelperThread {
 public:
  // Before the first context is made, after JS_Init.
  void Start() {
    JS::SetHelperThreadTaskCallback(Dispatch, 1, kHelperStackBytes);
    if (!thread_.Submit([this] { Loop(); })) {
      std::fputs("fatal: the script helper thread could not start\n", stderr);
      std::abort();
    }
  }

  // After JS_ShutDown: no task is dispatched any more.
  void Stop() {
    {
      utils::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyOne();
    thread_.Wait();
    utils::MutexLock lock(mu_);
    stopping_ = false;
    pending_ = 0;
  }

 private:
  // Less than the stack of any thread made here by default: what the
  // interpreter may use of it for a task.
  static constexpr std::size_t kHelperStackBytes = 1u << 20;

  // Called by the interpreter, with its task lock held, once for every task
  // it wants run: only counts and signals.
  static void Dispatch(JS::DispatchReason);

  void Loop() {
    utils::MutexLock lock(mu_);
    for (;;) {
      cv_.Wait(lock, [this]() REQUIRES(mu_) { return pending_ > 0 || stopping_; });
      if (pending_ == 0) return;
      --pending_;
      lock.Unlock();
      JS::RunHelperThreadTask();  // does nothing once the interpreter is shut down
      lock.Lock();
    }
  }

  utils::Mutex mu_;
  utils::CondVar cv_;
  std::size_t pending_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  utils::Executor thread_{"script helper", 1};
};

HelperThread& TheHelperThread() {
  static HelperThread* helper = new HelperThread();  // see TheFirstContext
  return *helper;
}

void HelperThread::Dispatch(JS::DispatchReason) {
  HelperThread& self = TheHelperThread();
  {
    utils::MutexLock lock(self.mu_);
    ++self.pending_;
  }
  self.cv_.NotifyOne();
}

// Never destroyed: a process that ends without ShutdownProcess (an early
// return from main) must not find a joinable thread among its statics.
FirstContext& TheFirstContext() {
  static FirstContext* first = new FirstContext();
  return *first;
}

// Sizes the collector of a context for many short evaluations: a small fixed
// nursery (a script's temporaries die young, and a nursery that never resizes
// never gives pages back to be faulted in again), a few empty chunks kept for
// the next evaluations instead of released and mapped again, whole collections
// in one go, and one helper for the parallel parts of a collection
// (dispatching to many costs more than the work on heaps this small; see
// HelperThread).
//
// The collector gives the free pages of a heap back to the system unless its
// collections are frequent, less than a time limit apart (a second by
// default): one system call and one shoot-down of every processor's address
// cache per page, and the next evaluations fault the pages in again. A
// context here collects every few milliseconds under load, so after any quiet
// second the first collection of every context did that while requests
// queued, and the first few hundred milliseconds of load answered at several
// times the usual latency. Collections count as frequent for a day here; the
// memory of an evaluation that held much of the heap goes back at once
// (ReleasingCollection).
void TuneCollector(JSContext* cx) {
  JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, 1u << 20);
  JS_SetGCParameter(cx, JSGC_MIN_NURSERY_BYTES, 1u << 20);
  JS_SetGCParameter(cx, JSGC_MIN_EMPTY_CHUNK_COUNT, 1);
  JS_SetGCParameter(cx, JSGC_MAX_EMPTY_CHUNK_COUNT, 4);
  JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 0);
  JS_SetGCParameter(cx, JSGC_COMPACTING_ENABLED, 0);
  JS_SetGCParameter(cx, JSGC_MAX_HELPER_THREADS, 1);
  JS_SetGCParameter(cx, JSGC_HIGH_FREQUENCY_TIME_LIMIT, kFrequentCollectionsMs);
}

// This thread's context, made on first use. Null when the interpreter refuses.
ThreadContext* CurrentContext() {
  if (t_context) return t_context.get();
  JSRuntime* parent = TheFirstContext().OnItsThread() ? nullptr : TheFirstContext().Runtime();
  auto tc = std::make_unique<ThreadContext>();
  tc->cx = JS_NewContext(static_cast<uint32_t>(std::min<std::size_t>(g_limits.HeapBytes, 0xffffffffu)),
                         parent);
  if (!tc->cx) return nullptr;
  JS_SetContextPrivate(tc->cx, tc.get());
  TuneCollector(tc->cx);
  JS_SetNativeStackQuota(tc->cx, StackQuota());
  if (!JS::InitSelfHostedCode(tc->cx) || !JS_AddInterruptCallback(tc->cx, OnInterrupt)) {
    JS_DestroyContext(tc->cx);
    tc->cx = nullptr;
    return nullptr;
  }
  tc->jobs = std::make_unique<internal::PromiseJobs>(tc->cx);
  TheWatchdog().Register(*tc);
  t_context = std::move(tc);
  return t_context.get();
}

}  // namespace

std::string internal::TakeError(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return "uncatchable error (out of memory)";
  JS::ExceptionStack exn(cx);
  if (!JS::StealPendingExceptionStack(cx, &exn)) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, exn, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  std::string message = report.toStringResult() ? report.toStringResult().c_str() : "";
  if (message.empty()) message = "unknown error";
  const JSErrorReport* r = report.report();
  if (r && r->lineno > 0) {
    message += " at <eval>:" + std::to_string(r->lineno) + ":" + std::to_string(r->column);
  }
  return message;
}

using internal::MemoryMessage;
using internal::TakeError;

const Limits& internal::ProcessLimits() { return g_limits; }

internal::EvaluationMemory* internal::ActiveMemory(JSContext* cx) {
  return static_cast<ThreadContext*>(JS_GetContextPrivate(cx))->active;
}

bool internal::TakePlaceUncharged(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  internal::EvaluationMemory* memory = tc->active;
  if (!memory || memory->HoldsPlace()) return true;
  auto start = Clock::now();
  Clock::rep deadline = tc->deadline.exchange(Clock::time_point::max().time_since_epoch().count());
  bool taken = memory->TakePlace(start + internal::kPlaceWait);
  tc->deadline.store(deadline + (Clock::now() - start).count());
  return taken;
}

namespace {

// Bounds of a thread's compiled scripts; past either the cache starts afresh.
constexpr std::size_t kCompiledScripts = 256;
constexpr std::size_t kCompiledTextBytes = 4u << 20;

// The compiled form of `code` on this thread, compiled on first use (inner
// functions too, so no evaluation parses them again). Null with a pending
// exception when the text does not compile; failures are not kept.
JS::Stencil* CompiledScript(ThreadContext* tc, JSContext* cx, std::string_view code,
                            const JS::CompileOptions& options) {
  std::string key(code);
  if (auto it = tc->compiled.find(key); it != tc->compiled.end()) return it->second.get();
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
  if (!stencil) return nullptr;
  if (tc->compiled.size() >= kCompiledScripts || tc->compiledBytes + key.size() > kCompiledTextBytes) {
    tc->compiled.clear();
    tc->compiledBytes = 0;
  }
  tc->compiledBytes += key.size();
  return tc->compiled.emplace(std::move(key), std::move(stencil)).first->second.get();
}

// Keeps the watchdog armed for a scope: conversions after a run may call
// script getters, which must not run for ever either.
class ArmedScope {
 public:
  ArmedScope(ThreadContext* tc, std::chrono::nanoseconds limit) : tc_(tc) {
    TheWatchdog().Arm(*tc_, limit);
  }
  ~ArmedScope() { Disarm(); }
  // Why the watchdog stopped the script (kStop*).
  int Disarm() {
    if (done_) return stop_;
    done_ = true;
    stop_ = TheWatchdog().Disarm(*tc_);
    return stop_;
  }

 private:
  ThreadContext* tc_;
  bool done_ = false;
  int stop_ = kStopNone;
};

// Runs the promise jobs that the script body queued, and those they queue,
// then fails as an uncaught exception would for a rejected promise that
// nothing handled. False with the exception pending, or without one when the
// run was interrupted.
bool RunPromiseJobs(JSContext* cx, internal::PromiseJobs& jobs) {
  if (!jobs.RunAll(cx)) return false;
  JS::RootedObject rejected(cx, jobs.FirstUnhandledRejection());
  if (!rejected) return true;
  JS::RootedValue reason(cx, JS::GetPromiseResult(rejected));
  JS_SetPendingException(cx, reason);
  return false;
}

// The failure of a conversion from script to host: the fault (a memory fault
// as kRefused), the script's exception or the interruption.
Error ConversionError(JSContext* cx, const internal::ConversionFault& fault, int stop) {
  if (!fault.empty()) return Error{fault.text, fault.memory ? ErrorCode::kRefused : ErrorCode::kUnknown};
  if (stop == kStopTime) return Error{"execution time limit exceeded"};
  if (stop == kStopMemory) return Error{MemoryMessage(), ErrorCode::kRefused};
  return Error{TakeError(cx)};
}

}  // namespace

void InitProcess(Limits limits) {
  if (g_initialized.load()) return;
  g_limits = limits;
  JS::SetProcessBuildIdOp(BuildId);
  // Scripts here are short and each evaluation runs fresh code in a fresh
  // global, so machine code costs more than it saves: the compilers' work is
  // thrown away with the global, and even the baseline interpreter writes
  // inline-cache stubs as machine code whose page-protection flips (with TLB
  // shoot-downs on every core, again when a collection frees them) made a
  // loaded process several times slower. Only the bytecode interpreter runs;
  // long loops pay (ten million additions take about a second instead of 0.4).
  JS::DisableJitBackend();
  if (!JS_Init()) {
    std::fputs("fatal: the script interpreter could not start\n", stderr);
    std::abort();
  }
  TheHelperThread().Start();
  TheFirstContext().Start();
  TheWatchdog().Start();
  g_initialized = true;
}

void ShutdownProcess() {
  if (!g_initialized.exchange(false)) return;
  t_context.reset();  // this thread's, a child of the first
  TheFirstContext().Stop();
  JS_ShutDown();
  TheHelperThread().Stop();  // after the interpreter, which may wait for its tasks while shutting down
}

bool IsInitialized() { return g_initialized.load(); }

Vm::State::~State() {
  internal::DetachState(*this);
  if (tc->active == &memory) tc->active = nullptr;
  tc->jobs->Clear();  // jobs that conversions queued after the run, never run
  if (withArrays) return;  // made before the script ran: says nothing of it
  // Whether the script made the Array built-ins (a plain look, no resolving).
  JSAutoRealm realm(cx, global);
  bool arrays = false;
  tc->lastUsedArrays = JS_AlreadyHasOwnProperty(cx, global, "Array", &arrays) && arrays;
}

namespace {

// Restarts the counts that make the next collection due (CollectIfDue).
void CountCollection(ThreadContext* tc) {
  tc->evaluationsSinceGc = 0;
  tc->heapAfterGc = JS_GetGCParameter(tc->cx, JSGC_BYTES);
}

// A full collection; the pages it frees stay with the context (TuneCollector).
void Collect(ThreadContext* tc) {
  JS_GC(tc->cx);
  CountCollection(tc);
}

// A full collection that gives the pages it frees back to the system: after
// an evaluation that held much of the heap, whose memory would otherwise stay
// with the thread.
void ReleasingCollection(ThreadContext* tc) {
  JS::PrepareForFullGC(tc->cx);
  JS::NonIncrementalGC(tc->cx, JS::GCOptions::Shrink, JS::GCReason::API);
  CountCollection(tc);
}

}  // namespace

Vm::Vm(std::unique_ptr<State> state) : state_(std::move(state)) {}
Vm::Vm(Vm&&) noexcept = default;
Vm& Vm::operator=(Vm&&) noexcept = default;

// An evaluation that held large values leaves as much garbage in the
// interpreter (the flat forms of its texts, say): it is collected at once
// rather than held until a collection is due by the heap's own count, which
// does not see it.
Vm::~Vm() {
  if (!state_ || !state_->memory.WasLarge()) return;
  ThreadContext* tc = state_->tc;
  state_.reset();
  ReleasingCollection(tc);
}

namespace {

// A full collection of the context when `scale` times the garbage that makes
// one due may have gathered (see kGarbagePerGc).
void CollectIfDue(ThreadContext* tc, int scale) {
  std::uint32_t heap = JS_GetGCParameter(tc->cx, JSGC_BYTES);
  if (tc->evaluationsSinceGc < scale * kEvaluationsPerGc && heap < tc->heapAfterGc + scale * kGarbagePerGc) return;
  Collect(tc);
}

// A new instance with the default globals and `lib`, as GetVm gives it.
Result<Vm> NewVmWithDefaults() {
  auto vm = NewVm();
  if (!vm) return vm;
  if (auto ok = initDefaultStores(*vm); !ok) return std::unexpected(ok.error());
  if (auto ok = AddLibToVm(*vm); !ok) return Fail("could not add lib to JS vm");
  return vm;
}

// Makes the built-ins that iterating an array needs (the Array constructor
// and prototype, the array iterator's prototype and the iteration functions)
// by iterating an empty array once, as `for (const x of []) ;` would, but
// without compiling or instantiating a script. False when the interpreter
// refused (the instance is then not handed out).
bool MakeArrayIteration(Vm::State& state) {
  JSContext* cx = state.cx;
  JSAutoRealm realm(cx, state.global);
  JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
  JS::RootedId iteratorKey(cx, JS::PropertyKey::Symbol(JS::GetWellKnownSymbol(cx, JS::SymbolCode::iterator)));
  JS::RootedValue method(cx);
  JS::RootedValue iterator(cx);
  JS::RootedValue next(cx);
  JS::RootedValue step(cx);
  bool ok = array && JS_GetPropertyById(cx, array, iteratorKey, &method) &&
            JS_CallFunctionValue(cx, array, method, JS::HandleValueArray::empty(), &iterator) &&
            iterator.isObject();
  if (ok) {
    JS::RootedObject it(cx, &iterator.toObject());
    ok = JS_GetProperty(cx, it, "next", &next) &&
         JS_CallFunctionValue(cx, it, next, JS::HandleValueArray::empty(), &step);
  }
  if (!ok) JS_ClearPendingException(cx);
  return ok;
}

}  // namespace

void CollectGarbageIfDue() {
  ThreadContext* tc = t_context.get();
  if (!tc || !tc->cx) return;
  CollectIfDue(tc, 1);
  if (!tc->spare) {
    auto vm = NewVmWithDefaults();
    // Arrays cost a fresh global about a fifth of a short evaluation (their
    // built-ins and iteration): a thread whose scripts use them gets them
    // made here, off the path of its next answer.
    if (vm && tc->lastUsedArrays && ++tc->sparesWithArrays % kResampleSpares != 0) {
      if (!MakeArrayIteration(vm->state())) return;
      vm->state().withArrays = true;
    }
    if (vm) tc->spare = std::move(*vm);
  }
}

Result<Vm> NewVm() {
  if (!IsInitialized()) return Fail("the script interpreter is not initialized");
  ThreadContext* tc = CurrentContext();
  if (!tc) return Fail("the script interpreter could not make a context for this thread");
  JSContext* cx = tc->cx;
  ++tc->evaluationsSinceGc;
  CollectIfDue(tc, 2);  // only when far overdue: CollectGarbageIfDue collects between runs
  if (!tc->zoneAnchor) {
    JS::RealmOptions anchorOptions;
    JSObject* anchor = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook,
                                          anchorOptions);
    if (!anchor) return Fail("could not create a JS global: " + TakeError(cx));
    tc->zoneAnchor = std::make_unique<JS::PersistentRootedObject>(cx, anchor);
    tc->zone.store(js::GetObjectZoneFromAnyThread(anchor));
  }
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(*tc->zoneAnchor);
  JS::RootedObject global(
      cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    ReleasingCollection(tc);  // a full heap is the likely cause: free dead realms and retry once
    global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
    if (!global) return Fail("could not create a JS global: " + TakeError(cx));
  }
  auto state = std::make_unique<Vm::State>(tc, cx, global);
  internal::AttachState(*state);
  return Vm(std::move(state));
}

namespace {

// A borrowed pointer to the map of `value`: the caller keeps it alive for the
// evaluation.
std::shared_ptr<ValueMap> Borrowed(Json& value) {
  return std::shared_ptr<ValueMap>(std::shared_ptr<void>(), value.get_ptr<ValueMap*>());
}

}  // namespace

Result<void> Vm::BindMap(std::string_view name, std::shared_ptr<ValueMap> map) {
  if (!map) map = std::make_shared<ValueMap>();
  return internal::DefineLater(*state_, name, internal::LiveRef{std::move(map), {}});
}

Result<void> Vm::BindValue(std::string_view name, Json& value) {
  if (value.is_object()) return BindMap(name, Borrowed(value));
  return SetValue(name, value);
}

Result<void> Vm::BindCopy(std::string_view name, const Json& source, Json& copy) {
  if (!source.is_object()) return SetValue(name, source);
  copy = Json::object();
  state_->deferred.push_back(std::make_unique<internal::DeferredCopy>(
      internal::DeferredCopy{source.get_ptr<const ValueMap*>(), copy.get_ptr<ValueMap*>()}));
  return internal::DefineLater(*state_, name, internal::LiveRef{Borrowed(copy), {}, state_->deferred.back().get()});
}

Result<void> Vm::SetValue(std::string_view name, const Json& value) {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  JS::RootedValue v(cx);
  if (!internal::ToJs(cx, value, &v)) return Fail(TakeError(cx));
  internal::NoteHostDefined(*state_, name);
  std::string key(name);
  if (!JS_DefineProperty(cx, state_->global, key.c_str(), v, JSPROP_ENUMERATE)) {
    return Fail(TakeError(cx));
  }
  return {};
}

std::expected<void, RunError> Vm::Run(std::string_view code, std::chrono::nanoseconds limit) {
  Stats().Runs.fetch_add(1, std::memory_order_relaxed);
  JSContext* cx = state_->cx;
  ThreadContext* tc = state_->tc;
  internal::PromiseJobs& jobs = *tc->jobs;
  jobs.Clear();
  tc->active = &state_->memory;
  JSAutoRealm realm(cx, state_->global);
  state_->completion.setUndefined();
  JS::CompileOptions options(cx);
  options.setFileAndLine("", 1).setForceFullParse();
  JS::RootedValue result(cx);
  ArmedScope armed(state_->tc, limit);
  bool ok = false;
  if (JS::Stencil* stencil = CompiledScript(state_->tc, cx, code, options)) {
    JS::InstantiateOptions instantiate(options);
    // Nothing here debugs scripts; announcing each new script to debuggers made
    // every realm build its Array built-ins, about a fifth of a short run.
    instantiate.hideScriptFromDebugger = true;
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
    ok = script && JS_ExecuteScript(cx, script, &result) && RunPromiseJobs(cx, jobs);
  }
  // An evaluation stopped while it held much memory leaves it as garbage:
  // its instance gives it back when dropped.
  if (state_->memory.Held() > g_limits.LargeValueBytes) state_->memory.MarkLarge();
  if (ok) {
    armed.Disarm();
    jobs.Clear();
    state_->completion = result;
    return {};
  }
  // Reading the error may run script: do it while still armed.
  bool pending = JS_IsExceptionPending(cx);
  std::string message = pending ? TakeError(cx) : std::string();
  int stop = armed.Disarm();
  jobs.Clear();
  if (!pending && stop == kStopTime) {
    Stats().TimedOut.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(RunError{true, ""});
  }
  if (!pending && tc->placeRefused) {
    Stats().MemoryRefused.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(RunError{false, internal::PlacesMessage()});
  }
  if (!pending || message.find("out of memory") != std::string::npos) {
    Stats().MemoryRefused.fetch_add(1, std::memory_order_relaxed);
    ReleasingCollection(tc);  // give the memory of the failed run back before the next one
    if (!pending) message = stop == kStopMemory ? MemoryMessage() : "uncatchable error (out of memory)";
  }
  return std::unexpected(RunError{false, message});
}

Result<Json> Vm::Completion() {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  JS::RootedValue value(cx, state_->completion);
  state_->tc->active = &state_->memory;
  ArmedScope armed(state_->tc, kScriptTimeLimit);
  Json out;
  internal::ConversionFault fault;
  if (!internal::FromJs(cx, value, out, fault, true)) {
    int stop = fault.empty() && !JS_IsExceptionPending(cx) ? armed.Disarm() : kStopNone;
    return std::unexpected(ConversionError(cx, fault, stop));
  }
  return out;
}

bool Vm::CompletionIsTrue() {
  return state_->completion.isBoolean() && state_->completion.toBoolean();
}

Result<Json> Vm::Get(std::string_view name) {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  state_->tc->active = &state_->memory;
  ArmedScope armed(state_->tc, kScriptTimeLimit);
  JS::RootedValue value(cx);
  std::string key(name);
  Json out;
  internal::ConversionFault fault;
  if (!JS_GetProperty(cx, state_->global, key.c_str(), &value) ||
      !internal::FromJs(cx, value, out, fault, true)) {
    int stop = fault.empty() && !JS_IsExceptionPending(cx) ? armed.Disarm() : kStopNone;
    return std::unexpected(ConversionError(cx, fault, stop));
  }
  return out;
}

std::shared_ptr<ValueMap> Vm::BoundMap(std::string_view name) {
  // Never named by the script: still what the host bound.
  if (const internal::PendingGlobal* pending = internal::FindPending(*state_, name)) {
    const auto& live = pending->live;
    return live && live->path.empty() && !live->deferred ? live->root : nullptr;
  }
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  JS::RootedValue value(cx);
  std::string key(name);
  // A plain data lookup: the global's own property, no getters run.
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!JS_GetOwnPropertyDescriptor(cx, state_->global, key.c_str(), &desc)) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  if (desc.isNothing() || !desc->isDataDescriptor() || !desc->value().isObject()) return nullptr;
  const internal::LiveRef* ref = internal::GetLiveRef(&desc->value().toObject());
  if (!ref || !ref->path.empty() || ref->deferred) return nullptr;
  return ref->root;
}

Result<Vm> GetVm() {
  if (ThreadContext* tc = t_context.get(); tc && tc->spare && IsInitialized()) {
    Vm vm = std::move(*tc->spare);
    tc->spare.reset();
    return vm;
  }
  return NewVmWithDefaults();
}

}  // namespace quelta::jsvm
