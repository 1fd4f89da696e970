// The engine facilities the server lends every run, and the flow definition and
// variables look-ups behind them.

#include <chrono>

#include "pkg/db/record.h"
#include "pkg/db/schema_variables.h"
#include "pkg/server/server.h"
#include "pkg/utils/log.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::server {

namespace {

// A flow id of a log line: its first six characters.
std::string Short(const std::string& id, size_t n) { return id.substr(0, n); }

// Runs reach the key-value store only through their own prefixes. "__web" is
// the exception: the engine's web runner keeps its page sessions there (the
// key-value nodes refuse it themselves before they call).
Result<void> CheckFlowPrefix(const std::string& prefix) {
  if (prefix != "__web" && utils::IsReservedStorePrefix(prefix)) return Fail("reserved prefix");
  return {};
}

// The cached definition a run mode uses: "live" the active one, "test" the
// saved one; else "cannot retrieve flow definition for run mode: <mode>".
Result<std::shared_ptr<const CachedFlow>> CachedFlowOfRunMode(Server& s, const std::string& runMode,
                                                              const std::string& flowId) {
  if (runMode == "live") return s.GetFlowDefActive(runMode, flowId);
  if (runMode == "test") return s.GetFlowDef(runMode, flowId);
  return Fail("cannot retrieve flow definition for run mode: " + runMode);
}

}  // namespace

engine2::TEngine2Facilities Server::makeEngine2Facilities() {
  engine2::TEngine2Facilities f;
  f.GetVars = [this]() -> Result<std::map<std::string, std::string>> {
    auto vars = EngineGetVars();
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
    auto def = CachedFlowOfRunMode(*this, runMode, flowId);
    if (!def) return std::unexpected(def.error());
    return engine2::TPreparedFlowDef{(*def)->Def().Mode, (*def)->Prepared()};
  };
  f.CreateScheduleTrigger = GetCreateScheduleTriggerFn();
  f.CreateEvent = GetCreateEventFn();
  f.EgressDebug = [](const std::string& text) { log::Debug("[engine:egressDebug] " + text); };
  f.StoreSet = [this](const std::string& prefix, const std::string& key, bool persist, engine2::Expiry expiry,
                      const std::string& valueJson, const std::string& flowId) -> Result<void> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return ok;
    return StoreSet(prefix, key, persist, expiry, valueJson, flowId);
  };
  f.StoreGet = [this](const std::string& prefix, const std::string& key, bool persist,
                      bool noCache) -> Result<std::optional<Json>> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return std::unexpected(ok.error());
    return StoreGet(prefix, key, persist, noCache);
  };
  f.StoreRemove = [this](const std::string& prefix, const std::string& key) { return StoreRemove(prefix, key); };
  f.StoreKeys = [this](const std::string& prefix, bool persist, bool noCache,
                       int64_t limit) -> Result<std::optional<std::vector<std::string>>> {
    if (auto ok = CheckFlowPrefix(prefix); !ok) return std::unexpected(ok.error());
    return StoreKeys(prefix, persist, noCache, limit);
  };
  return f;
}

Result<flow::TFlow> Server::EngineGetFlowDef(const std::string& runMode, const std::string& flowId) {
  auto def = CachedFlowOfRunMode(*this, runMode, flowId);
  if (!def) return std::unexpected(def.error());
  return (*def)->Def();
}

Result<std::shared_ptr<const CachedFlow>> Server::GetFlowDefActive(const std::string&, const std::string& flowId) {
  if (auto hit = CacheGetActiveFlow(flowId)) return hit;
  db::SchemaFlowActive row;
  auto found = GetFlowActive(flowId, row);
  if (!found) return Fail("not found", found.error().code);  // the code tells an outage from a missing row
  if (!*found) return Fail("not found");
  auto decoded = flow::FromJson(row.Definition.text);
  if (!decoded) return Fail("could not parse flow definition", decoded.error());
  auto def = std::make_shared<const CachedFlow>(std::move(*decoded));
  if (!CacheSetActiveFlow(flowId, def)) log::Warn("[GetFlowDefActive] cache error", {{"id", flowId}});
  return def;
}

Result<std::shared_ptr<const CachedFlow>> Server::GetFlowDef(const std::string&, const std::string& flowId) {
  if (auto hit = CacheGetFlow(flowId)) return hit;
  db::SchemaFlow row;
  auto found = GetFlow(flowId, row);
  if (!found || !*found) return Fail("not found");
  auto decoded = flow::FromJson(row.Definition.text);
  if (!decoded) return Fail("could not parse flow definition", decoded.error());
  auto def = std::make_shared<const CachedFlow>(std::move(*decoded));
  if (!CacheSetFlow(flowId, def)) log::Warn("[GetFlowDef] cache error", {{"id", flowId}});
  return def;
}

Result<std::shared_ptr<const VarsMap>> Server::EngineGetVars() {
  if (auto hit = CacheGetVars()) return hit;
  auto read = db::GetVarsAsMap(Db.get(), Opts.SecretVariablesKeyBytes);
  if (!read) {
    // A value that cannot be decrypted means a wrong secret_variables_key: tell the operator.
    log::Error("[EngineGetVars] failed", {log::Err(read.error())});
    return Fail("failed to fetch variables", read.error());
  }
  auto vars = std::make_shared<const VarsMap>(std::move(*read));
  CacheSetVars(vars);
  log::Trace("[EngineGetVars] cache miss+cache");
  return vars;
}

Result<bool> Server::GetFlow(const std::string& flowId, db::SchemaFlow& record) {
  record = db::SchemaFlow{};
  if (flowId.empty()) return Fail("bad/no flow ID");
  if (!Db) return Fail("could not fetch flow, server database connection not initialized");
  auto row = db::FindFlowById(*Db, flowId);
  if (!row) return Fail("DB error", row.error());
  record = std::move(*row);
  return true;
}

Result<bool> Server::GetFlowActive(const std::string& flowId, db::SchemaFlowActive& record) {
  record = db::SchemaFlowActive{};
  if (flowId.empty()) return Fail("bad/no flow ID");
  if (!Db) return Fail("could not fetch flow, server database connection not initialized");
  auto row = db::FindFlowActiveByFlowId(*Db, flowId);
  if (!row) return Fail("DB error", row.error());
  record = std::move(*row);
  return true;
}

Result<bool> Server::flowNameExists(const std::string& name, const std::string& excludeId) {
  if (!Db) return Fail("could not fetch flow, server database connection not initialized");
  return db::FlowNameExists(*Db, name, excludeId);
}

engine2::FnCreateEvent Server::GetCreateEventFn() {
  return [this](events::TEvent event) -> Result<events::TEvent> {
    if (event.SourceFlowId.empty()) return Fail("missing source flow ID");
    auto pushed = EventPush(event);
    if (!pushed) return std::unexpected(pushed.error());
    return event;
  };
}

engine2::FnCreateScheduleTrigger Server::GetCreateScheduleTriggerFn() {
  return [this](nodespec::TScheduleRequest request) -> Result<std::string> {
    if (auto ok = request.Validate(); !ok) return std::unexpected(ok.error());
    auto flowId = db::Uuid::Parse(request.FlowId);
    if (!flowId) return Fail("invalid flow ID");
    auto sourceFlowId = db::Uuid::Parse(request.SourceFlowId);
    if (!sourceFlowId) return Fail("invalid source flow ID");
    if (request.FlowId == request.SourceFlowId &&
        (!request.RunAfterTs || *request.RunAfterTs < Clock.Now() + std::chrono::seconds(30))) {
      return Fail("flows scheduling themselves requires a delay of at least 30 seconds");
    }

    db::SchemaTriggerSchedule row;
    row.Name = request.Name;
    row.Description = request.Desc;
    row.FlowID = *flowId;
    row.SourceFlowId = *sourceFlowId;
    row.FlowInput = db::RawJson{request.InputJson};  // empty: the column default '{}'
    row.RunAfterTs = request.RunAfterTs;
    row.RunBeforeTs = request.RunBeforeTs;
    row.EventRetention = request.EventRetention;
    row.DisableOkEvents = request.DisableOkEvents;
    row.DisableErrorEvents = request.DisableErrorEvents;
    row.Active = true;
    row.Once = true;
    if (!Db) return Fail("failed to create schedule: server database connection not initialized");
    if (auto created = db::Create(*Db, row); !created) return Fail("failed to create schedule", created.error());

    const std::string id = row.Id.ToString();
    std::unique_lock guard(Lock);
    ScheduleCache[id] = ScheduleTriggerCacheItem{row};
    scheduler::Job job;
    job.Identifier = id;
    job.Once = true;
    job.After = row.RunAfterTs;
    job.Before = row.RunBeforeTs;
    Result<void> added = Scheduler ? Scheduler->AddOrUpdateJob(job) : Result<void>(Fail("no server scheduler"));
    if (!added) {
      ScheduleCache.erase(id);
      return Fail("failed to add job to internal scheduler", added.error());
    }
    log::Debug("[scheduler] created once-off schedule trigger",
               {{"id", Short(id, 6)}, {"name", row.Name}, {"flow", Short(request.FlowId, 6)}});
    return id;
  };
}

}  // namespace quelta::server
