// The life cycle of a run: creation with its stores and meta keys, SetFlow,
// SetInput, Run with its preparation and closing steps, and the accessors.

#include "pkg/engine2/engine.h"

#include "pkg/core/build_info.h"
#include "pkg/data/constructors.h"
#include "pkg/engine2/graph_runner.h"
#include "pkg/engine2/meta_keys.h"
#include "pkg/engine2/task_runner.h"
#include "pkg/engine2/web_runner.h"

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

// The meta keys of the flow a run takes: its identity, the root and parent
// flows unless set before, and the empty node keys.
void setFlowMeta(store::Store& m, const flow::TFlow& f, const std::string& execMode) {
  setMeta(m, kMetaExecMode, execMode);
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

}  // namespace

std::unique_ptr<E2> Create(std::string runSource, std::string runMode) {
  return std::unique_ptr<E2>(new E2(std::move(runSource), std::move(runMode)));
}

E2::E2(std::string runSource, std::string runMode)
    : Nodes(State, [this](const std::string& flowId, const data::Envelope& in, bool inject, bool readBack,
                          bool deepTrace, bool& readDone) {
        return runSubFlow(flowId, in, inject, readBack, deepTrace, readDone);
      }) {
  State.Ctx.RunSource = std::move(runSource);
  State.Ctx.RunMode = std::move(runMode);
  // hookAfterCreate
  {
    utils::WriterLock w(State.Lock);
    State.Data.Input =
        std::make_shared<data::Envelope>(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::object()));
  }
  hookStoreInit();
}

void E2::hookStoreInit() {
  utils::WriterLock w(State.Lock);
  TEngineStores& stores = State.Stores;
  stores.StoreMeta = store::NewStore("meta");
  stores.StoreVars = store::NewStore("vars");
  stores.StoreData = store::NewStore("data");
  stores.StoreWeb = store::NewStore("uidata");
  stores.StoreBrand = store::NewStore("brand");
  w.Unlock();
  hookAfterStoreInit();
}

void E2::hookAfterStoreInit() {
  // The keys of creation: the fixed ones, then the run's own; made once per
  // run source and mode and shared.
  static StartMetaCache creations;
  SharedMeta created = creations.Get(State.Ctx.RunSource, State.Ctx.RunMode, [this] {
    store::Store m;
    m.SetAll(std::make_shared<store::ValueMap>(creationMeta()));
    setMeta(m, kMetaExecMode, State.Ctx.ExecMode);
    setMeta(m, kMetaRunSource, State.Ctx.RunSource);
    setMeta(m, kMetaRunMode, State.Ctx.RunMode);
    return m;
  });
  CreatedMeta = created.Values;
  utils::WriterLock w(State.Lock);
  State.Stores.StoreMeta = created.NewStore();
}

void E2::SetMeta(const std::string& key, Json value) {
  utils::WriterLock w(State.Lock);
  (void)State.Stores.StoreMeta.Set(key, std::move(value));
}

void E2::SetOrigins(std::string originTriggerId, std::string sourceFlowId, std::string originFlowId) {
  State.Ctx.OriginTriggerId = std::move(originTriggerId);
  State.Ctx.SourceFlowId = std::move(sourceFlowId);
  State.Ctx.OriginFlowId = std::move(originFlowId);
}

void E2::SetFacilities(TEngine2Facilities facilities) { State.Facilities = std::move(facilities); }

Result<void> E2::SetFlow(flow::TFlow definition, const registry::Registry& types) {
  auto prepared = PrepareFlow(std::move(definition), types);
  if (!prepared) return std::unexpected(prepared.error());
  SetFlow(std::move(*prepared));
  return {};
}

void E2::SetFlow(std::shared_ptr<const PreparedFlow> prepared) {
  State.Ctx.ExecMode = prepared->Def.Mode;
  State.Prepared = std::move(prepared);
  // The mode decides the runner here, once; validation admits no other mode.
  const auto& mode = State.Ctx.ExecMode;
  if (mode == flow::kModeWeb) {
    ModeRunner = std::make_unique<WebRunner>(State, Nodes);
  } else if (mode == flow::kModeTask) {
    ModeRunner = std::make_unique<TaskRunner>(State, Nodes);
  } else if (mode == flow::kModeGraph) {
    ModeRunner = std::make_unique<GraphRunner>(State, Nodes);
  } else {
    ModeRunner = nullptr;
  }
  hookAfterFlowSet();
}

void E2::hookAfterFlowSet() {
  HasFlow = true;
  utils::WriterLock w(State.Lock);
  store::Store& m = State.Stores.StoreMeta;
  if (!m.IsSharing() || &m.Values() != CreatedMeta.get()) {
    setFlowMeta(m, Flow(), State.Ctx.ExecMode);
    return;
  }
  // No meta value was set since creation: the run starts with the values every
  // such run of the flow from this source and mode starts with, made once.
  store::Store made = m;
  const auto created = m.CreatedAt;
  m = State.Prepared->StartMetas
          .Get(State.Ctx.RunSource, State.Ctx.RunMode,
               [&] {
                 setFlowMeta(made, Flow(), State.Ctx.ExecMode);
                 return made;
               })
          .NewStore();
  m.CreatedAt = created;
}

Result<void> E2::SetInput(data::Envelope input) {
  if (!HasFlow) return Fail("cannot set input without a flow");
  if (input.Format != data::kFormatJson) return Fail("only json inputs are currently supported");
  input.Meta.FlowId = Flow().Id;
  input.Meta.WebInput = Flow().IsWeb();
  utils::WriterLock w(State.Lock);
  State.Stats.BytesFlowInput = input.ByteSize;
  State.Data.Input = std::make_shared<data::Envelope>(std::move(input));
  State.Stats.CountInputs += 1;
  return {};
}

void E2::setStatusError() {
  utils::WriterLock w(State.Lock);
  setMeta(State.Stores.StoreMeta, kMetaStatus, "error");
}

Result<void> E2::Run() {
  if (auto prepared = hookBeforeRun(); !prepared) {
    setStatusError();
    hookAfterRun();
    return prepared;
  }
  if (State.debugOn()) State.debug("Run", "running (ExecMode=" + State.Ctx.ExecMode + ")");
  Result<void> ran;
  try {
    ran = ModeRunner ? ModeRunner->Run() : Fail("unknown execution mode: " + State.Ctx.ExecMode);
  } catch (...) {
    hookAfterRun();
    throw;
  }
  if (!ran) setStatusError();
  hookAfterRun();
  return ran;
}

Result<void> E2::hookBeforeRun() {
  if (!HasFlow) return Fail("cannot run without a flow");
  if (State.debugOn()) {
    State.debug("hookBeforeRun", "--- initializing (flowId:" + State.Ctx.ExecMode + ":" + Flow().Id + ")");
  }
  {
    utils::WriterLock w(State.Lock);
    State.Data.RunQueue.clear();
    State.Data.Outputs.clear();
  }
  if (Flow().CountVariables() > 0) {
    if (auto filled = populateVars(); !filled) return filled;
  }
  utils::WriterLock w(State.Lock);
  State.Stats.RunStart = Clock::now();
  return {};
}

Result<void> E2::populateVars() {
  std::map<std::string, std::string> server;
  if (State.Facilities.GetVars) {
    auto fetched = State.Facilities.GetVars();
    if (!fetched) {
      if (State.debugOn()) State.debug("populateVars", "failed to fetch variables: " + fetched.error().message);
      return Fail("failed to fetch server variables: " + fetched.error().message);
    }
    server = std::move(*fetched);
  }
  utils::WriterLock w(State.Lock);
  for (const auto& v : *Flow().Variables) {
    // Validation guarantees internal variables a default and no external key.
    if (!v.InternalOnly) {
      auto found = server.find(v.KeyExternal.empty() ? v.Key : v.KeyExternal);
      if (found != server.end()) {
        (void)State.Stores.StoreVars.Set(v.Key, found->second);
        continue;
      }
      if (v.Required && v.Default.is_null()) return Fail("required variable not available: " + v.Key);
    }
    if (!v.Default.is_null()) (void)State.Stores.StoreVars.Set(v.Key, v.Default);
  }
  return {};
}

void E2::hookAfterRun() {
  {
    utils::WriterLock w(State.Lock);
    TEngineStats& stats = State.Stats;
    stats.RunEnd = Clock::now();
    stats.RunDurationSec = DurationSeconds(stats.RunStart, stats.RunEnd);
    if (State.debugOn()) {
      State.debug("hookAfterRun",
                  "--- finished (flowId:" + State.Ctx.ExecMode + ":" + (HasFlow ? Flow().Id : "") + ")\n");
    }
    stats.BytesTotal = stats.BytesFlowInput + stats.BytesNodeInputs + stats.BytesNodeOutputs;
  }
  if (ModeRunner) ModeRunner->CountOutputBytes();
  utils::WriterLock w(State.Lock);
  State.Stats.CountOutputs = static_cast<int64_t>(State.Data.Outputs.size());
}

data::Envelope E2::GetFlowOutput() const {
  // Without a runner nothing ran, so there is no output of any kind.
  return ModeRunner ? ModeRunner->FlowOutput() : EmptyFlowOutput();
}

int64_t E2::GetOutputCount() const {
  utils::ReaderLock r(State.Lock);
  return State.Data.UserOutput ? 1 : static_cast<int64_t>(State.Data.Outputs.size());
}

std::string E2::GetFlowStatus() const {
  utils::ReaderLock r(State.Lock);
  return State.Stores.StoreMeta.GetStringDefault(kMetaStatus, "unknown");
}

std::string E2::GetFlowStatusMessage() const {
  utils::ReaderLock r(State.Lock);
  return State.Stores.StoreMeta.GetStringDefault(kMetaStatusMessage, "");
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
