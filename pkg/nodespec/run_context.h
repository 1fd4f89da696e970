#pragma once
// What a node receives for one execution: the engine side (store copies,
// facility functions, the engine lock), its configuration, its input and the
// output function.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/events/events.h"
#include "pkg/nodespec/node_config.h"
#include "pkg/nodespec/schedule.h"
#include "pkg/store/store.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/mutex.h"

namespace quelta::nodespec {

// What RunSubFlow gives back: the child's output (or the default result, an
// empty object of origin "node"), and the error. "subflow error" comes with
// the child's own output, which callers use; every other error with the default.
struct TSubFlowResult {
  data::Envelope Output;
  std::optional<Error> Err;
};

// The facility functions the engine lends a node. Each may be empty: a node
// tests it before calling and reports its own error when it is absent.
//
// Runs another flow: (target flow id, input, inject data store, read back data
// store, deep trace).
using FnRunSubFlow = std::function<TSubFlowResult(const std::string& flowId, const data::Envelope& input,
                                                  bool injectData, bool readData, bool deepTrace)>;
// Creates a once-off schedule trigger; gives the trigger's id.
using FnCreateScheduleTrigger = std::function<Result<std::string>(TScheduleRequest request)>;
// Raises an event; gives it back as raised.
using FnCreateEvent = std::function<Result<events::TEvent>(events::TEvent event)>;
// Sets the run status: (status, message, HTTP status text; empty leaves it).
using FnSetStatus = std::function<void(const std::string& status, const std::string& message,
                                       const std::string& httpStatus)>;
// Writes a key-value item: (prefix, key, persist, expiry, value as JSON text).
using FnStoreSet = std::function<Result<void>(const std::string& prefix, const std::string& key, bool persist,
                                              std::optional<utils::TimePoint> expiry,
                                              const std::string& valueJson)>;
// Reads a key-value item: (prefix, key, persist, no-cache); nullopt when not
// found (a stored null is found).
using FnStoreGet = std::function<Result<std::optional<Json>>(const std::string& prefix, const std::string& key,
                                                             bool persist, bool noCache)>;
// Deletes a key-value item: (prefix, key).
using FnStoreRemove = std::function<Result<void>(const std::string& prefix, const std::string& key)>;
// Lists the keys of a prefix: (prefix, persist, no-cache, limit); nullopt for
// no list (written as null).
using FnStoreKeys = std::function<Result<std::optional<std::vector<std::string>>>(
    const std::string& prefix, bool persist, bool noCache, int64_t limit)>;
// Makes an envelope the flow's explicit output.
using FnSetFlowOutput = std::function<Result<void>(const data::Envelope& envelope)>;

// Emits an output envelope on a port ("out", "error", ...). The engine keeps
// the envelope: a node that has no further use for it moves it in.
using TNodeOutputFn = std::function<void(const std::string& key, data::Envelope envelope)>;

// The engine side of one execution. The stores are deep copies that belong to
// this execution (the engine copies the data store back after success; in web
// flows also the web and brand stores); they are shared pointers so that the
// copies a node keeps of its run context and the engine see the same stores.
// EngineLock is the engine's own lock, shared with the engine and the other
// nodes of a parallel level: never hold it while emitting or calling a facility.
struct TEngineContext {
  utils::SharedMutex* EngineLock = nullptr;
  // Empty unless the node type reads it (NodeSpec::ReadsMeta).
  std::shared_ptr<store::Store> StoreMeta;
  std::shared_ptr<store::Store> StoreVars;
  std::shared_ptr<store::Store> StoreData;
  std::shared_ptr<store::Store> StoreWeb;
  std::shared_ptr<store::Store> StoreBrand;
  FnRunSubFlow RunSubFlow;
  FnCreateScheduleTrigger CreateScheduleTrigger;
  FnCreateEvent CreateEvent;
  FnSetStatus SetStatus;
  FnStoreSet StoreSet;
  FnStoreGet StoreGet;
  FnStoreRemove StoreRemove;
  FnStoreKeys StoreKeys;
  FnSetFlowOutput SetFlowOutput;
};

// One execution's context, passed to RunWithContext by value; a node may keep
// a copy for the execution.
struct TNodeRunContext {
  TEngineContext EngineCtx;
  // Expressions already substituted.
  TNodeConfig Config;
  // The input port the envelope arrived on ("in" unless a graph connection
  // named another).
  std::string InputKey;
  data::Envelope InputEnv;
  TNodeOutputFn OutputFn;
};

}  // namespace quelta::nodespec
