// The engine facilities the server lends every run, over its store cache, event
// bus and schedule triggers.

#include "pkg/server/server.h"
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

// The cached definition a run mode uses: "live" the active one, "test" the
// saved one; else "cannot retrieve flow definition for run mode: <mode>".
Result<std::shared_ptr<const CachedFlow>> CachedFlowOfRunMode(StoreCache& store, const std::string& runMode,
                                                              const std::string& flowId) {
  if (runMode == "live") return store.GetFlowDefActive(runMode, flowId);
  if (runMode == "test") return store.GetFlowDef(runMode, flowId);
  return Fail("cannot retrieve flow definition for run mode: " + runMode);
}

}  // namespace

engine2::TEngine2Facilities Server::makeEngine2Facilities() {
  engine2::TEngine2Facilities f;
  f.GetVars = [this]() -> Result<std::map<std::string, std::string>> {
    auto vars = Store.EngineGetVars();
    if (!vars) return std::unexpected(vars.error());
    return **vars;
  };
  f.GetFlowDef = [this](const std::string& runMode, const std::string& flowId) {
    return EngineGetFlowDef(runMode, flowId);
  };
  // Subflows take the cached definition's prepared form, made once per cached
  // definition, instead of validating a copy on every call.
  f.GetPreparedFlowDef = [this](const std::string& runMode,
                                const std::string& flowId) -> Result<engine2::TPreparedFlowDef> {
    auto def = CachedFlowOfRunMode(Store, runMode, flowId);
    if (!def) return std::unexpected(def.error());
    return engine2::TPreparedFlowDef{(*def)->Def().Mode, (*def)->Prepared()};
  };
  f.CreateScheduleTrigger = GetCreateScheduleTriggerFn();
  f.CreateEvent = GetCreateEventFn();
  f.EgressDebug = [](const std::string& text) { log::Debug("[engine:egressDebug] " + text); };
  f.StoreSet = [this](const std::string& prefix, const std::string& key, bool persist, engine2::Expiry expiry,
                      const std::string& valueJson, const std::string& flowId) -> Result<void> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return ok;
    return Store.StoreSet(prefix, key, persist, expiry, valueJson, flowId);
  };
  f.StoreGet = [this](const std::string& prefix, const std::string& key, bool persist,
                      bool noCache) -> Result<std::optional<Json>> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return std::unexpected(ok.error());
    return Store.StoreGet(prefix, key, persist, noCache);
  };
  f.StoreRemove = [this](const std::string& prefix, const std::string& key) { return Store.StoreRemove(prefix, key); };
  f.StoreKeys = [this](const std::string& prefix, bool persist, bool noCache,
                       int64_t limit) -> Result<std::optional<std::vector<std::string>>> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return std::unexpected(ok.error());
    return Store.StoreKeys(prefix, persist, noCache, limit);
  };
  return f;
}

Result<flow::TFlow> Server::EngineGetFlowDef(const std::string& runMode, const std::string& flowId) {
  auto def = CachedFlowOfRunMode(Store, runMode, flowId);
  if (!def) return std::unexpected(def.error());
  return (*def)->Def();
}

engine2::FnCreateEvent Server::GetCreateEventFn() {
  return [this](events::TEvent event) -> Result<events::TEvent> {
    if (event.SourceFlowId.empty()) return Fail("missing source flow ID");
    auto pushed = Events.EventPush(event, kFlowEventWait);
    if (!pushed) return std::unexpected(pushed.error());
    return event;
  };
}

engine2::FnCreateScheduleTrigger Server::GetCreateScheduleTriggerFn() {
  return [this](nodespec::TScheduleRequest request) { return Schedules.CreateOnceOff(std::move(request)); };
}

}  // namespace quelta::server
