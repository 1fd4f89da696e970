#pragma once
// An in-memory host for engine runs outside the server: server variables, flow
// definitions by run mode, the key-value store, raised events and schedule
// requests, each behaving as the server's facility does (same checks, same
// error texts), without a database.
//
//   engine2::MemoryHost host;
//   host.Vars["api_key"] = "secret";
//   host.AddFlow(subflowDef);
//   auto e = engine2::Create("editor", "test");
//   e->SetFacilities(host.Facilities());

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/engine2/facilities.h"
#include "pkg/events/events.h"
#include "pkg/flow/flow.h"
#include "pkg/nodespec/schedule.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/json.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {

// The host's state. Facilities() may be called from any number of threads of
// any number of runs at once (every facility takes the host's mutex); the
// public maps are for setting up and reading back while no run is active.
class MemoryHost {
 public:
  using Clock = std::chrono::system_clock;

  // Server variables, returned by GetVars.
  std::map<std::string, std::string> Vars;
  // When set, GetVars fails with "failed to fetch variables: <text>".
  std::optional<std::string> VarsError;
  // Definitions by flow id: "live" gives LiveFlows, "test" TestFlows.
  std::map<std::string, flow::TFlow> LiveFlows;
  std::map<std::string, flow::TFlow> TestFlows;
  // Raised events, in order (at most kEventQueueCapacity; later ones dropped).
  std::vector<events::TEvent> Events;
  // Accepted schedule requests with the trigger id each got.
  std::vector<std::pair<std::string, nodespec::TScheduleRequest>> Schedules;
  // When set, the trace sink: every traced envelope is appended (serialised),
  // marked IsSubFlow when its flow id differs from TraceRootFlowId.
  bool Trace = false;
  std::string TraceRootFlowId;
  std::vector<data::Envelope> TraceRecords;
  // Every text handed to EgressDebug.
  std::vector<std::string> DebugLines;
  // When set, Facilities() also offers GetPreparedFlowDef, as the server does:
  // a definition is prepared with these node types on its first look-up in a
  // run mode and kept until AddFlow replaces it.
  const registry::Registry* OfferPreparedWith = nullptr;
  // Calls of GetFlowDef and of GetPreparedFlowDef, and the definitions
  // GetPreparedFlowDef prepared.
  int FlowDefCalls = 0;
  int PreparedFlowDefCalls = 0;
  int Preparations = 0;

  static constexpr size_t kEventQueueCapacity = 100;
  static constexpr int64_t kMaxKeys = 1000;

  MemoryHost() = default;
  MemoryHost(const MemoryHost&) = delete;
  MemoryHost& operator=(const MemoryHost&) = delete;

  // Makes a definition available in both run modes, dropping its prepared form.
  void AddFlow(const flow::TFlow& definition);

  // The facility record bound to this host (which must outlive every run that
  // uses it). EgressTrace is set only when Trace is on; EgressOutput never.
  TEngine2Facilities Facilities();

  // The key-value store as the facilities see it.
  Result<void> StoreSet(const std::string& prefix, const std::string& key, bool persist, Expiry expiry,
                        const std::string& valueJson, const std::string& flowId);
  Result<std::optional<Json>> StoreGet(const std::string& prefix, const std::string& key, bool persist,
                                       bool noCache);
  Result<void> StoreRemove(const std::string& prefix, const std::string& key);
  Result<std::optional<std::vector<std::string>>> StoreKeys(const std::string& prefix, bool persist, bool noCache,
                                                            int64_t limit);
  // Drops the memory cache (as its bound or a restart would); persisted items stay.
  void ClearCache();

 private:
  struct Item {
    Json Value;
    std::optional<Clock::time_point> Expiry;
  };

  // The definition of a flow in a run mode, or the look-up's failure; mu_ is held.
  Result<const flow::TFlow*> findFlow(const std::string& runMode, const std::string& flowId) const REQUIRES(mu_);
  Result<flow::TFlow> getFlowDef(const std::string& runMode, const std::string& flowId);
  Result<TPreparedFlowDef> getPreparedFlowDef(const std::string& runMode, const std::string& flowId);
  Result<std::string> createSchedule(nodespec::TScheduleRequest request);
  Result<events::TEvent> createEvent(events::TEvent event);
  void trace(const data::Envelope& envelope);

  utils::Mutex mu_;
  // The memory cache, under "<prefix>::<key>" (expiry always set), and the
  // persisted items, under (prefix, key).
  std::map<std::string, Item> cache_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, Item> table_ GUARDED_BY(mu_);
  // Prepared definitions under (run mode, flow id).
  std::map<std::pair<std::string, std::string>, TPreparedFlowDef> prepared_ GUARDED_BY(mu_);
};

}  // namespace quelta::engine2
