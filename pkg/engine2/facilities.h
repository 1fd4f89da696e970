#pragma once

// The host's functions lent to one engine run, and the identity of a run.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/events/events.h"
#include "pkg/flow/flow.h"
#include "pkg/nodespec/run_context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::engine2 {

struct PreparedFlow;  // pkg/engine2/prepared_flow.h

// What started a run ("webhook", "link", "event", "scheduler", "editor"), which
// definition it uses ("live", "test") and how it executes ("unknown", "task",
// "graph", "web").
using RunSource = std::string;
using RunMode = std::string;
using ExecutionMode = std::string;

// Identity of one run. A plain value: each engine owns its own.
struct TEngineContext {
  std::string ExecMode = "unknown";
  std::string RunSource;
  std::string RunMode;
  bool EnableDebug = false;
  std::string OriginTriggerId;
  std::string SourceFlowId;
  std::string OriginFlowId;
};

// Server variables by key, each value a text.
using FnGetVars = std::function<Result<std::map<std::string, std::string>>()>;
// The definition of a flow for a run mode ("live": active, "test": saved).
using FnGetFlowDef = std::function<Result<flow::TFlow>(const std::string& runMode, const std::string& flowId)>;
// A definition as the host keeps it prepared: its execution mode and its
// prepared form (never null), or the failure preparing it gave ("flow
// validation failed: [...]"), kept so that every call sees the same answer.
struct TPreparedFlowDef {
  flow::TFlowMode Mode;
  Result<std::shared_ptr<const PreparedFlow>> Prepared;
};
// The same look-up as FnGetFlowDef with the same failures, handing out the
// host's prepared form, so that a run using it validates nothing again.
using FnGetPreparedFlowDef =
    std::function<Result<TPreparedFlowDef>(const std::string& runMode, const std::string& flowId)>;
using FnCreateScheduleTrigger = nodespec::FnCreateScheduleTrigger;
using FnCreateEvent = nodespec::FnCreateEvent;
using FnEgressDebug = std::function<void(const std::string&)>;
using FnEgressHistory = std::function<void(const data::Envelope&)>;

using Expiry = std::optional<std::chrono::system_clock::time_point>;

using FnStoreSet = std::function<Result<void>(const std::string& prefix, const std::string& key, bool persist,
                                              Expiry expiry, const std::string& valueJson,
                                              const std::string& flowId)>;
// The value (any JSON value), or nullopt when not found.
using FnStoreGet = nodespec::FnStoreGet;
using FnStoreRemove = nodespec::FnStoreRemove;
// No list (null in JSON) when nothing was collected.
using FnStoreKeys = nodespec::FnStoreKeys;

// The host's functions lent to one run; any may be empty. The record is copied
// into every subflow engine. The functions may be called from several threads of
// one run at once, so the host's implementations must allow that.
struct TEngine2Facilities {
  FnGetVars GetVars;
  FnGetFlowDef GetFlowDef;
  // Optional: when set, subflows take their definitions from it instead of
  // GetFlowDef.
  FnGetPreparedFlowDef GetPreparedFlowDef;
  FnCreateScheduleTrigger CreateScheduleTrigger;
  FnCreateEvent CreateEvent;
  FnEgressDebug EgressDebug;
  FnEgressHistory EgressTrace;
  FnEgressHistory EgressOutput;
  FnStoreSet StoreSet;
  FnStoreGet StoreGet;
  FnStoreRemove StoreRemove;
  FnStoreKeys StoreKeys;
};

}  // namespace quelta::engine2
