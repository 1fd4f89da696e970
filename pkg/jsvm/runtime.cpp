// The interpreter of the process: start-up, one context per thread, the
// watchdog that enforces time limits, and the evaluation instance `Vm`.

#include <js/BuildId.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm {
namespace {

using Clock = std::chrono::steady_clock;

// Dead realms are only freed by a full collection; without one every so often
// a context runs out of heap after about a thousand evaluations.
constexpr int kEvaluationsPerGc = 100;

// Why a script was stopped from outside.
constexpr int kStopNone = 0;
constexpr int kStopTime = 1;
constexpr int kStopMemory = 2;

// How often the watchdog looks at the memory of the process while scripts run.
constexpr auto kMemoryCheckPeriod = std::chrono::milliseconds(10);

Limits g_limits;
std::atomic<bool> g_initialized{false};

}  // namespace

// The interpreter state of one thread, alive for the thread's life.
struct internal::ThreadContext {
  JSContext* cx = nullptr;
  // Why the watchdog stopped the running script (kStop*); read by the
  // interrupt callback, which the interpreter also calls for reasons of its own.
  std::atomic<int> stop{0};
  // Guarded by the watchdog's mutex.
  bool armed = false;
  Clock::time_point deadline{};
  std::size_t residentAtArm = 0;
  int evaluations = 0;
  // A global made once per thread whose zone every later global joins: code
  // the interpreter compiles for its built-ins is kept per zone, and a zone of
  // its own per evaluation made each one pay for that again.
  std::unique_ptr<JS::PersistentRootedObject> zoneAnchor;

  ~ThreadContext();
};

namespace {

using internal::ThreadContext;

// Resident memory of the process in bytes (0 when unknown).
std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  static const long kPage = sysconf(_SC_PAGESIZE);
  return n == 2 ? resident * static_cast<std::size_t>(kPage) : 0;
}

// The one thread that stops scripts, for all contexts: those running past
// their deadline, and those running while the process grew by more than the
// heap limit since they started (the interpreter caps its own heap, but not
// the memory behind large arrays and strings). A context is only interrupted
// while armed, and arming and disarming take the same mutex as the
// interruption, so a context that disarmed (before its thread ends and
// destroys it) is never touched again.
class Watchdog {
 public:
  void Start() { std::thread([this] { Loop(); }).detach(); }

  void Arm(ThreadContext& tc, std::chrono::nanoseconds limit) {
    std::lock_guard lock(mu_);
    tc.stop = kStopNone;
    tc.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    tc.residentAtArm = 0;  // taken by the watchdog's next look
    if (!tc.armed) armed_.push_back(&tc);
    tc.armed = true;
    cv_.notify_one();
  }

  // Returns why the script was stopped while armed (kStop*).
  int Disarm(ThreadContext& tc) {
    std::lock_guard lock(mu_);
    if (tc.armed) armed_.erase(std::find(armed_.begin(), armed_.end(), &tc));
    tc.armed = false;
    return tc.stop.exchange(kStopNone);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Clock::now();
      std::size_t resident = ResidentBytes();
      auto next = now + kMemoryCheckPeriod;
      for (auto it = armed_.begin(); it != armed_.end();) {
        ThreadContext* tc = *it;
        int stop = kStopNone;
        if (tc->residentAtArm == 0) tc->residentAtArm = resident;
        if (tc->deadline <= now) {
          stop = kStopTime;
        } else if (resident > tc->residentAtArm &&
                   resident - tc->residentAtArm > g_limits.HeapBytes) {
          stop = kStopMemory;
        }
        if (stop != kStopNone) {
          tc->stop = stop;
          tc->armed = false;
          JS_RequestInterruptCallback(tc->cx);
          it = armed_.erase(it);
        } else {
          next = std::min(next, tc->deadline);
          ++it;
        }
      }
      cv_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ThreadContext*> armed_;
};

Watchdog& TheWatchdog() {
  static Watchdog* watchdog = new Watchdog();  // lives as long as the process
  return *watchdog;
}

}  // namespace

internal::ThreadContext::~ThreadContext() {
  if (!cx) return;
  TheWatchdog().Disarm(*this);
  zoneAnchor.reset();
  JS_DestroyContext(cx);
}

namespace {

bool BuildId(JS::BuildIdCharVector* buildId) {
  static const char kId[] = "quelta-jsvm";
  return buildId->append(kId, sizeof(kId) - 1);
}

// Returning false without a pending exception ends the script in a way no
// try/catch/finally can intercept.
bool OnInterrupt(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  return !(tc && tc->stop.load() != kStopNone);
}

// The stack the interpreter may use on this thread: the configured quota, but
// never more than half of what the thread really has.
std::size_t StackQuota() {
  std::size_t quota = g_limits.StackBytes;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0) {
      quota = std::min(quota, size / 2);
    }
    pthread_attr_destroy(&attr);
  }
  return quota;
}

thread_local std::unique_ptr<ThreadContext> t_context;

// This thread's context, made on first use. Null when the interpreter refuses.
ThreadContext* CurrentContext() {
  if (t_context) return t_context.get();
  auto tc = std::make_unique<ThreadContext>();
  tc->cx = JS_NewContext(static_cast<uint32_t>(std::min<std::size_t>(g_limits.HeapBytes, 0xffffffffu)));
  if (!tc->cx) return nullptr;
  JS_SetContextPrivate(tc->cx, tc.get());
  JS_SetNativeStackQuota(tc->cx, StackQuota());
  if (!JS::InitSelfHostedCode(tc->cx) || !JS_AddInterruptCallback(tc->cx, OnInterrupt)) {
    return nullptr;  // the destructor releases the context
  }
  t_context = std::move(tc);
  return t_context.get();
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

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

using internal::TakeError;

namespace {

std::string MemoryMessage() {
  return "out of memory: the script used more than " + std::to_string(g_limits.HeapBytes >> 20) +
         " MB";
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

// The failure of a conversion from script to host: the fault, the script's
// exception or the interruption.
Error ConversionError(JSContext* cx, const std::string& fault, int stop) {
  if (!fault.empty()) return Error{fault};
  if (stop == kStopTime) return Error{"execution time limit exceeded"};
  if (stop == kStopMemory) return Error{MemoryMessage()};
  return Error{TakeError(cx)};
}

}  // namespace

void InitProcess(Limits limits) {
  if (g_initialized.load()) return;
  g_limits = limits;
  JS::SetProcessBuildIdOp(BuildId);
  if (!JS_Init()) {
    std::fputs("fatal: the script interpreter could not start\n", stderr);
    std::abort();
  }
  // The first context belongs to the thread that starts the process.
  if (!CurrentContext()) {
    std::fputs("fatal: the script interpreter could not make a context\n", stderr);
    std::abort();
  }
  // Scripts here are short and every evaluation brings fresh code: compiling
  // it to machine code costs more than it saves (a 1000-step loop took about
  // three times as long with the compilers on). The bytecode interpreters stay.
  JS_SetGlobalJitCompilerOption(t_context->cx, JSJITCOMPILER_ION_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(t_context->cx, JSJITCOMPILER_BASELINE_ENABLE, 0);
  TheWatchdog().Start();
  g_initialized = true;
}

void ShutdownProcess() {
  if (!g_initialized.exchange(false)) return;
  t_context.reset();
  JS_ShutDown();
}

bool IsInitialized() { return g_initialized.load(); }

Vm::Vm(std::unique_ptr<State> state) : state_(std::move(state)) {}
Vm::Vm(Vm&&) noexcept = default;
Vm& Vm::operator=(Vm&&) noexcept = default;
Vm::~Vm() = default;

Result<Vm> NewVm() {
  if (!IsInitialized()) return Fail("the script interpreter is not initialized");
  ThreadContext* tc = CurrentContext();
  if (!tc) return Fail("the script interpreter could not make a context for this thread");
  JSContext* cx = tc->cx;
  if (++tc->evaluations % kEvaluationsPerGc == 0) JS_GC(cx);
  if (!tc->zoneAnchor) {
    JS::RealmOptions anchorOptions;
    JSObject* anchor = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook,
                                          anchorOptions);
    if (!anchor) return Fail("could not create a JS global: " + TakeError(cx));
    tc->zoneAnchor = std::make_unique<JS::PersistentRootedObject>(cx, anchor);
  }
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(*tc->zoneAnchor);
  JS::RootedObject global(
      cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_GC(cx);  // a full heap is the likely cause: free dead realms and retry once
    global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
    if (!global) return Fail("could not create a JS global: " + TakeError(cx));
  }
  return Vm(std::make_unique<Vm::State>(tc, cx, global));
}

Result<void> Vm::BindMap(std::string_view name, std::shared_ptr<ValueMap> map) {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  if (!map) map = std::make_shared<ValueMap>();
  JS::RootedObject obj(cx, internal::NewLiveMap(cx, internal::LiveRef{std::move(map), {}}));
  if (!obj) return Fail(TakeError(cx));
  std::string key(name);
  if (!JS_DefineProperty(cx, state_->global, key.c_str(), obj, JSPROP_ENUMERATE)) {
    return Fail(TakeError(cx));
  }
  return {};
}

Result<void> Vm::BindValue(std::string_view name, Json& value) {
  if (value.is_object()) {
    // Borrowed: the caller keeps the value alive for the evaluation.
    return BindMap(name, std::shared_ptr<ValueMap>(std::shared_ptr<void>(),
                                                   value.get_ptr<ValueMap*>()));
  }
  return SetValue(name, value);
}

Result<void> Vm::SetValue(std::string_view name, const Json& value) {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  JS::RootedValue v(cx);
  if (!internal::ToJs(cx, value, &v)) return Fail(TakeError(cx));
  std::string key(name);
  if (!JS_DefineProperty(cx, state_->global, key.c_str(), v, JSPROP_ENUMERATE)) {
    return Fail(TakeError(cx));
  }
  return {};
}

std::expected<void, RunError> Vm::Run(std::string_view code, std::chrono::nanoseconds limit) {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  state_->completion.setUndefined();
  JS::CompileOptions options(cx);
  options.setFileAndLine("", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) {
    return std::unexpected(RunError{false, TakeError(cx)});
  }
  JS::RootedValue result(cx);
  ArmedScope armed(state_->tc, limit);
  bool ok = JS::Evaluate(cx, options, source, &result);
  if (ok) {
    armed.Disarm();
    state_->completion = result;
    return {};
  }
  // Reading the error may run script: do it while still armed.
  bool pending = JS_IsExceptionPending(cx);
  std::string message = pending ? TakeError(cx) : std::string();
  int stop = armed.Disarm();
  if (!pending && stop == kStopTime) return std::unexpected(RunError{true, ""});
  if (!pending || message.find("out of memory") != std::string::npos) {
    JS_GC(cx);  // give the memory of the failed run back before the next one
    if (!pending) message = stop == kStopMemory ? MemoryMessage() : "uncatchable error (out of memory)";
  }
  return std::unexpected(RunError{false, message});
}

Result<Json> Vm::Completion() {
  JSContext* cx = state_->cx;
  JSAutoRealm realm(cx, state_->global);
  JS::RootedValue value(cx, state_->completion);
  ArmedScope armed(state_->tc, kScriptTimeLimit);
  Json out;
  std::string fault;
  if (!internal::FromJs(cx, value, out, fault)) {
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
  ArmedScope armed(state_->tc, kScriptTimeLimit);
  JS::RootedValue value(cx);
  std::string key(name);
  Json out;
  std::string fault;
  if (!JS_GetProperty(cx, state_->global, key.c_str(), &value) ||
      !internal::FromJs(cx, value, out, fault)) {
    int stop = fault.empty() && !JS_IsExceptionPending(cx) ? armed.Disarm() : kStopNone;
    return std::unexpected(ConversionError(cx, fault, stop));
  }
  return out;
}

std::shared_ptr<ValueMap> Vm::BoundMap(std::string_view name) {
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
  if (!ref || !ref->path.empty()) return nullptr;
  return ref->root;
}

Result<void> initDefaultStores(Vm& vm) {
  for (const char* name : {"$meta", "$vars", "$data", "$web", "$brand", "$last"}) {
    if (auto ok = vm.SetValue(name, Json::object()); !ok) return ok;
  }
  return {};
}

Result<Vm> GetVm() {
  auto vm = NewVm();
  if (!vm) return vm;
  if (auto ok = initDefaultStores(*vm); !ok) return std::unexpected(ok.error());
  if (auto ok = AddLibToVm(*vm); !ok) return Fail("could not add lib to JS vm");
  return vm;
}

}  // namespace quelta::jsvm
