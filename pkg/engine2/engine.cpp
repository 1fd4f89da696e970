// The life cycle of a run: creation with its stores and meta keys, SetFlow,
// SetInput, Run with its preparation and closing steps, and the accessors.

#include "pkg/engine2/engine.h"

#include <cstdio>

#include "pkg/core/build_info.h"
#include "pkg/data/constructors.h"
#include "pkg/engine2/meta_keys.h"

namespace quelta::engine2 {
namespace {

using Clock = std::chrono::system_clock;

// A build fact as the meta store shows it: "unknown" when the build did not know it.
std::string buildFact(const std::string& fact) { return fact.empty() ? "unknown" : fact; }

// The meta values of creation that are the same for every run, made once.
const store::ValueMap& creationMeta() {
  static const store::ValueMap values = [] {
    store::Store m;
    (void)m.Set(kMetaBuildVersion, buildFact(core::BuildVersion()));
    (void)m.Set(kMetaBuildCommit, buildFact(core::BuildCommit()));
    (void)m.Set(kMetaBuildTime, buildFact(core::BuildTime()));
    (void)m.Set(kMetaNodeErrors, int64_t{0});
    (void)m.Set(kMetaStatus, "unknown");
    (void)m.Set(kMetaStatusMessage, "");
    (void)m.Set(kMetaStatusHttp, "");
    return m.Values();
  }();
  return values;
}

void setMeta(store::Store& meta, const char* key, Json value) { (void)meta.Set(key, std::move(value)); }

}  // namespace

std::unique_ptr<E2> Create(std::string runSource, std::string runMode) {
  return std::unique_ptr<E2>(new E2(std::move(runSource), std::move(runMode)));
}

E2::E2(std::string runSource, std::string runMode) {
  Ctx.RunSource = std::move(runSource);
  Ctx.RunMode = std::move(runMode);
  // hookAfterCreate
  Data.Input = std::make_shared<data::Envelope>(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::object()));
  hookStoreInit();
}

void E2::hookStoreInit() {
  Stores.StoreMeta = store::NewStore("meta");
  Stores.StoreVars = store::NewStore("vars");
  Stores.StoreData = store::NewStore("data");
  Stores.StoreWeb = store::NewStore("uidata");
  Stores.StoreBrand = store::NewStore("brand");
  hookAfterStoreInit();
}

void E2::hookAfterStoreInit() {
  // The keys of creation: the fixed ones copied as a whole, then the run's own.
  auto values = std::make_shared<store::ValueMap>(creationMeta());
  (*values)[kMetaExecMode] = Ctx.ExecMode;
  (*values)[kMetaRunSource] = Ctx.RunSource;
  (*values)[kMetaRunMode] = Ctx.RunMode;
  Stores.StoreMeta.SetAll(std::move(values));
}

void E2::SetMeta(const std::string& key, Json value) { (void)Stores.StoreMeta.Set(key, std::move(value)); }

void E2::SetOrigins(std::string originTriggerId, std::string sourceFlowId, std::string originFlowId) {
  Ctx.OriginTriggerId = std::move(originTriggerId);
  Ctx.SourceFlowId = std::move(sourceFlowId);
  Ctx.OriginFlowId = std::move(originFlowId);
}

void E2::SetFacilities(TEngine2Facilities facilities) {
  Facilities = std::move(facilities);
}

Result<void> E2::SetFlow(flow::TFlow definition, const registry::Registry& types) {
  auto prepared = PrepareFlow(std::move(definition), types);
  if (!prepared) return std::unexpected(prepared.error());
  SetFlow(std::move(*prepared));
  return {};
}

void E2::SetFlow(std::shared_ptr<const PreparedFlow> prepared) {
  Ctx.ExecMode = prepared->Def.Mode;
  setMeta(Stores.StoreMeta, kMetaExecMode, Ctx.ExecMode);
  Prepared = std::move(prepared);
  hookAfterFlowSet();
}

void E2::hookAfterFlowSet() {
  HasFlow = true;
  auto& m = Stores.StoreMeta;
  const auto& f = Flow();
  if (auto [root, found] = m.GetString(kMetaRootFlowId); !found || root.empty()) {
    setMeta(m, kMetaRootFlowId, f.Id);
    setMeta(m, kMetaRootFlowName, f.Name);
  }
  if (!m.Has(kMetaParentFlowId)) setMeta(m, kMetaParentFlowId, "");
  if (!m.Has(kMetaParentFlowName)) setMeta(m, kMetaParentFlowName, "");
  setMeta(m, kMetaFlowId, f.Id);
  setMeta(m, kMetaFlowName, f.Name);
  setMeta(m, kMetaFlowMode, f.Mode);
  setMeta(m, kMetaNodeId, "");
  setMeta(m, kMetaNodeName, "");
}

Result<void> E2::SetInput(data::Envelope input) {
  if (!HasFlow) return Fail("cannot set input without a flow");
  if (input.Format != data::kFormatJson) return Fail("only json inputs are currently supported");
  input.Meta.FlowId = Flow().Id;
  input.Meta.WebInput = Flow().IsWeb();
  Stats.BytesFlowInput = input.ByteSize;
  Data.Input = std::make_shared<data::Envelope>(std::move(input));
  Stats.CountInputs += 1;
  return {};
}

Result<void> E2::Run() {
  if (auto prepared = hookBeforeRun(); !prepared) {
    setMeta(Stores.StoreMeta, kMetaStatus, "error");
    hookAfterRun();
    return prepared;
  }
  if (debugOn()) debug("Run", "running (ExecMode=" + Ctx.ExecMode + ")");
  Result<void> ran;
  try {
    ran = runMode();
  } catch (...) {
    hookAfterRun();
    throw;
  }
  if (!ran) setMeta(Stores.StoreMeta, kMetaStatus, "error");
  hookAfterRun();
  return ran;
}

Result<void> E2::runMode() {
  if (Ctx.ExecMode == flow::kModeWeb) return runWeb();
  if (Ctx.ExecMode == flow::kModeTask) return runTask();
  if (Ctx.ExecMode == flow::kModeGraph) return graphRun();
  return Fail("unknown execution mode: " + Ctx.ExecMode);
}

Result<void> E2::hookBeforeRun() {
  if (!HasFlow) return Fail("cannot run without a flow");
  if (debugOn()) debug("hookBeforeRun", "--- initializing (flowId:" + Ctx.ExecMode + ":" + Flow().Id + ")");
  Data.RunQueue.clear();
  Data.Outputs.clear();
  if (Flow().CountVariables() > 0) {
    if (auto filled = populateVars(); !filled) return filled;
  }
  Stats.RunStart = Clock::now();
  return {};
}

Result<void> E2::populateVars() {
  std::map<std::string, std::string> server;
  if (Facilities.GetVars) {
    auto fetched = Facilities.GetVars();
    if (!fetched) {
      if (debugOn()) debug("populateVars", "failed to fetch variables: " + fetched.error().message);
      return Fail("failed to fetch server variables: " + fetched.error().message);
    }
    server = std::move(*fetched);
  }
  for (const auto& v : *Flow().Variables) {
    // Validation guarantees internal variables a default and no external key.
    if (!v.InternalOnly) {
      auto found = server.find(v.KeyExternal.empty() ? v.Key : v.KeyExternal);
      if (found != server.end()) {
        (void)Stores.StoreVars.Set(v.Key, found->second);
        continue;
      }
      if (v.Required && v.Default.is_null()) return Fail("required variable not available: " + v.Key);
    }
    if (!v.Default.is_null()) (void)Stores.StoreVars.Set(v.Key, v.Default);
  }
  return {};
}

void E2::hookAfterRun() {
  Stats.RunEnd = Clock::now();
  Stats.RunDurationSec = DurationSeconds(Stats.RunStart, Stats.RunEnd);
  if (debugOn()) debug("hookAfterRun", "--- finished (flowId:" + Ctx.ExecMode + ":" + (HasFlow ? Flow().Id : "") + ")\n");
  if (Ctx.ExecMode == flow::kModeTask) {
    for (const auto& out : Data.Outputs) Stats.BytesFlowOutput += out.ByteSize;
  } else if (!Data.Outputs.empty()) {
    Stats.BytesFlowOutput = Data.Outputs.back().ByteSize;
  }
  Stats.BytesTotal = Stats.BytesFlowInput + Stats.BytesNodeInputs + Stats.BytesNodeOutputs;
  if (Ctx.ExecMode == flow::kModeWeb) Stats.BytesTotal += Stats.BytesFlowOutput;
  Stats.CountOutputs = static_cast<int64_t>(Data.Outputs.size());
}

data::Envelope E2::GetFlowOutput() const {
  if (Data.UserOutput && Ctx.ExecMode != flow::kModeWeb) return *Data.UserOutput;
  if (!Data.Outputs.empty()) return Data.Outputs.back();
  return GetDefaultOutput();
}

int64_t E2::GetOutputCount() const {
  return Data.UserOutput ? 1 : static_cast<int64_t>(Data.Outputs.size());
}

std::string E2::GetFlowStatus() const { return Stores.StoreMeta.GetStringDefault(kMetaStatus, "unknown"); }

std::string E2::GetFlowStatusMessage() const { return Stores.StoreMeta.GetStringDefault(kMetaStatusMessage, ""); }

data::Envelope E2::GetDefaultOutput() const {
  if (Ctx.ExecMode == flow::kModeWeb) {
    Json empty = {{"progress_enabled", false}, {"progress_value", 0}, {"blocks", nullptr}, {"c", Json::object()}};
    return data::FromJsonInterfaceMustParse(data::kOriginNode, empty);
  }
  return data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::object());
}

void E2::debug(std::string_view op, std::string_view msg) const {
  if (!Ctx.EnableDebug) return;
  std::printf("[e2:debug][%-25.*s] %.*s\n", static_cast<int>(op.size()), op.data(), static_cast<int>(msg.size()),
              msg.data());
}

DebugFn E2::debugFn(std::string_view op) const {
  if (!Ctx.EnableDebug) return {};
  return [this, op](std::string_view msg) { debug(op, msg); };
}

Result<data::Envelope> DeepCopy(const data::Envelope& envelope) {
  // An envelope's data is immutable and, made by the data constructors, already
  // what its JSON form reads back as (numbers are doubles, no value without a
  // JSON form); sharing it is the same as copying it through JSON text. Like
  // that road, the copy keeps every field of the JSON form but not the raw text.
  data::Envelope copy = envelope;
  copy.Raw = nullptr;
  return copy;
}

}  // namespace quelta::engine2
