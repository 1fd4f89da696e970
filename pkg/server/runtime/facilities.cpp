#include "pkg/server/runtime/facilities.h"

#include "pkg/utils/log.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::server {

namespace {

// Runs reach the key-value store only through their own prefixes. "__web" is
// the exception: the engine's web runner keeps its page sessions there (the
// key-value nodes refuse it themselves before they call).
Result<void> CheckFlowPrefix(const std::string& prefix) {
  if (prefix != "__web" && utils::IsReservedStorePrefix(prefix)) return Fail("reserved prefix");
  return {};
}

}  // namespace

Result<std::shared_ptr<const CachedFlow>> CachedFlowOfRunMode(StoreCache& store, const std::string& runMode,
                                                              const std::string& flowId) {
  if (runMode == "live") return store.GetFlowDefActive(runMode, flowId);
  if (runMode == "test") return store.GetFlowDef(runMode, flowId);
  return Fail("cannot retrieve flow definition for run mode: " + runMode);
}

engine2::TEngine2Facilities MakeEngineFacilities(StoreCache& store, EventBus& events, ScheduleTriggers& schedules) {
  engine2::TEngine2Facilities f;
  f.GetVars = [&store]() -> Result<std::map<std::string, std::string>> {
    auto vars = store.EngineGetVars();
    if (!vars) return std::unexpected(vars.error());
    return **vars;
  };
  f.GetFlowDef = [&store](const std::string& runMode, const std::string& flowId) -> Result<flow::TFlow> {
    auto def = CachedFlowOfRunMode(store, runMode, flowId);
    if (!def) return std::unexpected(def.error());
    return (*def)->Def();
  };
  // Subflows take the cached definition's prepared form, made once per cached
  // definition, instead of validating a copy on every call.
  f.GetPreparedFlowDef = [&store](const std::string& runMode,
                                  const std::string& flowId) -> Result<engine2::TPreparedFlowDef> {
    auto def = CachedFlowOfRunMode(store, runMode, flowId);
    if (!def) return std::unexpected(def.error());
    return engine2::TPreparedFlowDef{(*def)->Def().Mode, (*def)->Prepared()};
  };
  f.CreateScheduleTrigger = [&schedules](nodespec::TScheduleRequest request) {
    return schedules.CreateOnceOff(std::move(request));
  };
  // A persistent event is committed before the facility returns, so a run's answer
  // never promises an event that a crash could still lose; an event that was not
  // queued or stored is the run's failure.
  f.CreateEvent = [&events](events::TEvent event) -> Result<events::TEvent> {
    if (event.SourceFlowId.empty()) return Fail("missing source flow ID");
    if (event.Persistent) {
      if (auto stored = events.EventPushStored(event, kFlowEventWait); !stored) return std::unexpected(stored.error());
      return event;
    }
    auto pushed = events.EventPush(event, kFlowEventWait);
    if (!pushed) return std::unexpected(pushed.error());
    if (!*pushed) return Fail("event dropped: event queue full");
    return event;
  };
  f.EgressDebug = [](const std::string& text) { log::Debug("[engine:egressDebug] " + text); };
  f.StoreSet = [&store](const std::string& prefix, const std::string& key, bool persist, engine2::Expiry expiry,
                        const std::string& valueJson, const std::string& flowId) -> Result<void> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return ok;
    return store.StoreSet(prefix, key, persist, expiry, valueJson, flowId);
  };
  f.StoreGet = [&store](const std::string& prefix, const std::string& key, bool persist,
                        bool noCache) -> Result<std::optional<Json>> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return std::unexpected(ok.error());
    return store.StoreGet(prefix, key, persist, noCache);
  };
  f.StoreRemove = [&store](const std::string& prefix, const std::string& key) { return store.StoreRemove(prefix, key); };
  f.StoreKeys = [&store](const std::string& prefix, bool persist, bool noCache,
                         int64_t limit) -> Result<std::optional<std::vector<std::string>>> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return std::unexpected(ok.error());
    return store.StoreKeys(prefix, persist, noCache, limit);
  };
  return f;
}

}  // namespace quelta::server
