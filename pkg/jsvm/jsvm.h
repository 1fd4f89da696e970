#pragma once
// The script interpreter of the process: one fresh ECMAScript instance per
// evaluation, with the default globals and the `lib` helpers.
//
//   int main() { quelta::jsvm::InitProcess(); ...; quelta::jsvm::ShutdownProcess(); }
//
//   auto vm = jsvm::GetVm();                  // fresh global on this thread
//   (void)vm->BindMap("$data", store.GetAll());  // live: the script changes the map
//   auto run = vm->Run("$data.seen = true; 1 + 1", jsvm::kScriptTimeLimit);
//   if (!run) ... run.error().Interrupted ...
//   Result<Json> two = vm->Completion();      // 2.0
//
// The interpreter itself stays inside this package: no header here includes it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::jsvm {

// The map type of a store's values (the same as store::ValueMap).
using ValueMap = Json::object_t;

// The time a user script may run before it is interrupted.
inline constexpr std::chrono::nanoseconds kScriptTimeLimit = std::chrono::seconds(1);

// Limits of every thread's interpreter context: running past either is a
// script error, never a crash of the process.
struct Limits {
  // Heap of one thread's context (all evaluations on that thread share it),
  // and the most one evaluation may allocate: what the interpreter accounts
  // to it (its heap and the memory behind its strings, arrays and buffers)
  // plus, once its values become host values, their copies and JSON text.
  // Other threads' memory never counts.
  std::size_t HeapBytes = 256u << 20;
  // Native stack the interpreter may use below the point where it was created
  // (never more than three quarters of the thread's): room for scripts'
  // recursion and for converting values nested as deep as an envelope's.
  std::size_t StackBytes = 6u << 20;
  // An evaluation holding more than LargeValueBytes takes one of
  // LargeEvaluations places of the process until it ends: together they hold
  // at most LargeEvaluations times HeapBytes, however many threads run
  // scripts. A wait for a place is not charged to the script's time limit.
  std::size_t LargeValueBytes = 4u << 20;
  int LargeEvaluations = 4;
};

// Starts the interpreter for the whole process and its watchdog thread. Call it
// once in main() before any other thread starts (and before the first GetVm);
// later calls do nothing. It returns while the interpreter's first context is
// still being made on a thread of its own; the first GetVm waits for it.
void InitProcess(Limits limits = {});

// Stops the interpreter at the end of main(), after every other thread that
// ran scripts has ended (the interpreter's library crashes at exit without it).
// No script can run afterwards.
void ShutdownProcess();

// Whether InitProcess has run.
bool IsInitialized();

// Collects the dead instances of this thread's interpreter context when enough
// garbage has gathered, and makes the instance the thread's next GetVm hands
// out; does nothing on a thread without a context. For the quiet moment after
// a thread's work is handed on (a worker that has sent its answer): an
// evaluation starts a collection by itself only when far more has gathered, so
// threads that call this keep collections and the making of a global off
// their answers.
void CollectGarbageIfDue();

// How a run failed: interrupted by the time limit, or any other script error
// (syntax error, uncaught exception, heap or stack exhausted).
struct RunError {
  bool Interrupted = false;
  // The interpreter's text, such as "ReferenceError: x is not defined at <eval>:1:1";
  // empty for an interruption.
  std::string Message;
};

// One interpreter instance: a new global (realm) on the calling thread's
// context. Not shareable: create, use and drop it on one thread. Host maps bound
// live must outlive the evaluation (the Vm keeps a reference to store maps).
//
// Memory: the values an instance turns into host values (results read back,
// values the script stores into live maps) count against the memory limit
// (Limits::HeapBytes) with what the evaluation allocated, before their host
// copies are made; a value past it is refused with ErrorCode::kRefused and the
// memory message, inside a script as an exception. An instance past
// Limits::LargeValueBytes holds a place for large values until it is dropped.
//
// Promise jobs the script queues run after its body, inside the same limits,
// until none is left; a rejected promise still unhandled then fails the run
// like an uncaught exception with the reason's text.
class Vm {
 public:
  Vm(Vm&&) noexcept;
  Vm& operator=(Vm&&) noexcept;
  ~Vm();

  // Binds `map` live as the global `name`: the script reads and writes the map
  // itself, nested objects included. The global is made when the script first
  // names it (a failure then is the script's error), so a binding the script
  // never names costs nothing; this never fails.
  Result<void> BindMap(std::string_view name, std::shared_ptr<ValueMap> map);

  // Binds `value` as the global `name`: an object live (as BindMap; `value`
  // must outlive the evaluation), any other value as a script copy.
  Result<void> BindValue(std::string_view name, Json& value);

  // Binds a copy of `source` as the global `name`: an object as `copy`, bound
  // live and left empty until the script first changes it, when `source` is
  // copied into it (until then it reads as `source`, which must not change),
  // so a script that only reads costs no copy; any other value as a script
  // copy. Both must outlive the evaluation.
  Result<void> BindCopy(std::string_view name, const Json& source, Json& copy);

  // Sets the global `name` to a script copy of `value`.
  Result<void> SetValue(std::string_view name, const Json& value);

  // Runs `code` as a classic global script with an empty script name, stopping
  // it after `limit` (compiling and its promise jobs included; a wait for a
  // place for large values is not). Success keeps the completion value of the
  // body for Completion(). The compiled form of a text is kept per thread and made
  // anew into this instance's own global on every run, so repeating a text
  // costs no compilation and shares no state.
  std::expected<void, RunError> Run(std::string_view code, std::chrono::nanoseconds limit);

  // The completion value of the last successful Run as a host value (undefined
  // reads as null). Fails for a value with no JSON form (a function, NaN, a
  // cycle), and with ErrorCode::kRefused for one the memory limit refuses or
  // when no place for large values came free within the time limit.
  Result<Json> Completion();

  // Whether the completion value of the last successful Run is the boolean true.
  bool CompletionIsTrue();

  // Reads the global `name` back as a host value: objects become maps, arrays
  // lists, undefined (or a deleted global) null. Fails for a value with no JSON
  // form, naming the fault, and as Completion for memory.
  Result<Json> Get(std::string_view name);

  // The bound map when the global `name` still holds the live map bound with
  // BindMap (the script left it in place); null otherwise.
  std::shared_ptr<ValueMap> BoundMap(std::string_view name);

  // The interpreter side, for this package's own sources.
  struct State;
  State& state() { return *state_; }

 private:
  explicit Vm(std::unique_ptr<State> state);
  friend Result<Vm> NewVm();
  std::unique_ptr<State> state_;
};

// A bare instance: a fresh global with the language's built-ins only.
// Fails when InitProcess has not run or the interpreter refuses a new global.
Result<Vm> NewVm();

// Sets the six default globals $meta, $vars, $data, $web, $brand and $last,
// each to a new empty object, made (as bound maps are) when the script first
// names it.
Result<void> initDefaultStores(Vm& vm);

// Defines the global `lib` with the nine helper functions (lib.h).
Result<void> AddLibToVm(Vm& vm);

// A new instance with the default globals and `lib` defined: the one
// CollectGarbageIfDue made ready on this thread (no script has run in it), or
// one made now. No time limit is set inside; each caller passes its own to
// Run. Fails with "could not add lib to JS vm" when `lib` cannot be defined,
// or with NewVm's error.
Result<Vm> GetVm();

}  // namespace quelta::jsvm
