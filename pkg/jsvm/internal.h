#pragma once
// Private to pkg/jsvm: the pieces that touch the interpreter's own types. Only
// this package's sources include it (it pulls in the interpreter's headers).

#include <js/GCVector.h>
#include <js/Promise.h>
#include <jsapi.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsvm/jsvm.h"
#include "pkg/utils/json.h"

namespace quelta::jsvm {
namespace internal {

struct ThreadContext;

// The promise jobs of one thread's context and the rejected promises nothing
// has handled yet: the evaluation running on the context runs its jobs after
// its body (RunAll) and, with none left, fails when a rejection is still
// unhandled. Owner thread only; made once per context, which uses it from
// then on. Release must be called before the context is destroyed, and the
// queue itself destroyed after it.
class PromiseJobs final : public JS::JobQueue {
 public:
  explicit PromiseJobs(JSContext* cx);

  // Runs the queued jobs, and those they queue, until none is left. False when
  // a job failed without a script exception (the interruption, or memory);
  // the jobs not run stay queued until Clear.
  bool RunAll(JSContext* cx);
  // The first rejected promise still unhandled; null when there is none.
  JSObject* FirstUnhandledRejection() const;
  // Forgets the jobs and rejections of the evaluation that ended.
  void Clear();
  // Drops the roots, before the context is destroyed.
  void Release();

  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocationSite, JS::HandleObject incumbentGlobal) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override;

 private:
  using ObjectVector = JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>;
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;
  static void TrackRejection(JSContext* cx, bool mutedErrors, JS::HandleObject promise,
                             JS::PromiseRejectionHandlingState state, void* data);

  std::unique_ptr<JS::PersistentRooted<ObjectVector>> jobs_;
  std::unique_ptr<JS::PersistentRooted<ObjectVector>> rejected_;
};

// Why a conversion from script to host failed without a script exception: a
// value with no JSON form, or one the memory limit refuses.
struct ConversionFault {
  std::string text;
  bool memory = false;
  bool empty() const { return text.empty(); }
};

// What the interpreter accounts to `zone` (null reads 0): its GC heap and the
// malloc bytes of its cells. Any thread may read it while the zone lives.
std::size_t ZoneBytes(const JS::Zone* zone);

// Confirms once, on the first context and before any other is made, where
// ZoneBytes finds the malloc bytes; when they are not where it looks, it
// counts the GC heap only and says so on stderr.
void CheckZoneCounters(JSContext* cx, JSObject* global);

// The memory of one evaluation, held to the script memory limit (Limits):
// what the interpreter accounts to its zone since the evaluation began (its
// realm shares the zone with the thread's earlier, dead ones, and only one
// evaluation runs on a thread at a time), the host copies of its results,
// and whether it holds a place for large values. Owned by its instance (one
// thread).
class EvaluationMemory {
 public:
  explicit EvaluationMemory(JSObject* global);
  ~EvaluationMemory();
  EvaluationMemory(const EvaluationMemory&) = delete;
  EvaluationMemory& operator=(const EvaluationMemory&) = delete;

  // What the evaluation holds now: what its zone grew by and the results it
  // converted.
  std::size_t Held() const;
  // Keeps `bytes` of a converted result with the evaluation (values stored into
  // host maps are not kept: they replace what they overwrite).
  void Keep(std::size_t bytes) { results_ += bytes; }
  // Whether the evaluation may hold `total` bytes: within the memory limit,
  // and past Limits::LargeValueBytes with a place for large values, taken for
  // the rest of the evaluation (TakePlaceUncharged). False with `fault` set
  // otherwise.
  bool Admit(JSContext* cx, std::size_t total, ConversionFault& fault);
  // Takes a place for large values for the rest of the evaluation, waiting
  // for one until `until`; true when it holds one (at once when it already
  // did).
  bool TakePlace(std::chrono::steady_clock::time_point until);
  bool HoldsPlace() const { return holdsPlace_; }
  // Whether the evaluation went past Limits::LargeValueBytes: its instance
  // gives its memory back to the system when dropped.
  bool WasLarge() const { return wasLarge_; }
  void MarkLarge() { wasLarge_ = true; }

 private:
  const JS::Zone* zone_;
  std::size_t atStart_;
  std::size_t results_ = 0;
  bool wasLarge_ = false;
  bool holdsPlace_ = false;
};

// The class of every global made here: the standard classes, and the
// globals of its instance still pending (Vm::State::pending), each made when
// first named.
extern const JSClass kGlobalClass;

// The limits InitProcess was given.
const Limits& ProcessLimits();

// The text of a script stopped by the memory limit, and of one that waited
// in vain for a place for large values.
std::string MemoryMessage();
std::string PlacesMessage();

// Takes a place for large values for the evaluation running on `cx`'s
// context, waiting at most kPlaceWait for one; the wait is not charged to the
// script (its deadline moves on by the time waited). True when it holds one.
bool TakePlaceUncharged(JSContext* cx);
inline constexpr std::chrono::seconds kPlaceWait{10};

// The memory of the evaluation running on `cx`'s context (null outside one).
EvaluationMemory* ActiveMemory(JSContext* cx);

}  // namespace internal

namespace internal {

// A map bound as the copy of another (Vm::BindCopy), made on the first change
// through it: until then it reads as the source, which stays unchanged.
struct DeferredCopy {
  const ValueMap* source;
  ValueMap* copy;
  bool made = false;
  void Make() {
    if (made) return;
    *copy = *source;
    made = true;
  }
};

// Where a live map proxy points: a root map and the keys that lead from it to a
// nested object. The path is resolved on every access, so a script that keeps
// a nested object after its member was replaced or deleted never reaches freed
// memory: the proxy then simply finds nothing. A root that is a deferred copy
// reads as its source until the first change through any proxy of it makes it.
struct LiveRef {
  std::shared_ptr<ValueMap> root;
  std::vector<std::string> path;
  DeferredCopy* deferred = nullptr;  // owned by the instance (Vm::State)
};

// A global the host defines before a script runs, made when a script first
// names it (or lists the global's members): a live map, or an empty object.
// Most scripts name few of the globals bound for them, and each made up
// front cost a defined member of the global and often a proxy.
struct PendingGlobal {
  std::string name;
  std::optional<LiveRef> live;  // none: an empty object
};

}  // namespace internal

struct Vm::State {
  internal::ThreadContext* tc;
  JSContext* cx;
  JS::PersistentRootedObject global;
  JS::PersistentRootedValue completion;
  internal::EvaluationMemory memory;
  bool withArrays = false;  // the Array built-ins were made before any script ran
  std::vector<std::unique_ptr<internal::DeferredCopy>> deferred;  // of BindCopy
  std::vector<internal::PendingGlobal> pending;                  // not made yet

  State(internal::ThreadContext* t, JSContext* c, JSObject* g)
      : tc(t), cx(c), global(c, g), completion(c), memory(g) {}
  ~State();
};

namespace internal {

// Ties `state` to its global, whose pending globals it holds, for as long as
// the instance lives (Vm::State's destructor unties them).
void AttachState(Vm::State& state);
void DetachState(Vm::State& state);

// Makes the global `name` of `state` pending (replacing one of that name): a
// live map for `live`, an empty object without.
void DefineLater(Vm::State& state, std::string_view name, std::optional<LiveRef> live);

// Forgets the pending global `name`: the host defines it itself.
void NoteHostDefined(Vm::State& state, std::string_view name);

// The pending global `name`; null when there is none.
const PendingGlobal* FindPending(const Vm::State& state, std::string_view name);

// Deepest nesting that conversions between script and host values follow,
// arrays and objects alike: the nesting an envelope's JSON may have, so every
// value a flow carries reaches a script and every value a script returns can
// be carried. Deeper values (and cycles, which never end) are refused, as is a
// conversion that would run out of native stack before the bound.
inline constexpr int kMaxConvertDepth = utils::kMaxJsonDepth;

// A new script object that shows the map at `ref` live. Null with a pending
// exception on failure.
JSObject* NewLiveMap(JSContext* cx, LiveRef ref);

// The reference of a live map proxy; null for any other object.
const LiveRef* GetLiveRef(JSObject* obj);

// The map that `ref` points to now, to read; null when the path no longer
// leads to an object. ResolveToChange, to change it, first makes the deferred
// copy that `ref` is part of.
const ValueMap* Resolve(const LiveRef& ref);
ValueMap* ResolveToChange(const LiveRef& ref);

// Converts a host value to a script copy (objects to plain script objects,
// arrays to arrays). It runs no script, so `value` cannot change under it.
// False with a pending exception.
bool ToJs(JSContext* cx, const Json& value, JS::MutableHandleValue out);

// Converts a script value to a host value (objects to maps, arrays to lists,
// undefined to null; members that are undefined are left out), charging what
// the copy and its JSON text take to the active evaluation's memory; a
// `result` keeps its charge there. On false, `fault` names a value with no
// JSON form (a function, NaN, a cycle) or one past the memory limit when no
// script exception is pending, and is empty when the script failed (an
// exception is pending or the run was interrupted).
bool FromJs(JSContext* cx, JS::HandleValue value, Json& out, ConversionFault& fault, bool result);

// A script text from UTF-8 bytes; invalid sequences become U+FFFD.
JSString* NewString(JSContext* cx, std::string_view utf8);

// The UTF-8 bytes of a script text; lone surrogates become U+FFFD.
bool StringToUtf8(JSContext* cx, JS::HandleString str, std::string& out);

// The pending exception as text, with its position as "<eval>:line:column";
// clears it. Reading it may run script (a thrown object's toString).
std::string TakeError(JSContext* cx);

}  // namespace internal
}  // namespace quelta::jsvm
