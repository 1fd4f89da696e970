// Subflows: another flow run in a child engine on the calling thread, with its
// refusals in a fixed order and a bound on how deep subflows may nest.


#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/meta_keys.h"
#include "pkg/utils/uuid.h"

namespace quelta::engine2 {
namespace {

// Two flow ids name the same flow when they parse as the same UUID (so letter
// case and spelling do not matter); texts that are no UUID must be equal.
bool sameFlowId(const std::string& a, const std::string& b) {
  auto ua = utils::ParseUuid(a);
  auto ub = utils::ParseUuid(b);
  if (ua && ub) return *ua == *ub;
  return a == b;
}

bool isSubflowMode(const flow::TFlowMode& mode) { return mode == flow::kModeTask || mode == flow::kModeGraph; }

// The definition of a subflow, prepared: the host's prepared form when the host
// offers one, so that calls validate nothing again; else the definition from
// GetFlowDef, prepared here unless its mode is refused anyway, with the node
// types of the calling run. Fails with the look-up's error.
Result<TPreparedFlowDef> lookUpSubflow(const TEngine2Facilities& f, const registry::Registry& types,
                                       const std::string& runMode, const std::string& flowId) {
  if (f.GetPreparedFlowDef) return f.GetPreparedFlowDef(runMode, flowId);
  auto def = f.GetFlowDef(runMode, flowId);
  if (!def) return std::unexpected(def.error());
  TPreparedFlowDef found{def->Mode, std::shared_ptr<const PreparedFlow>()};
  if (isSubflowMode(found.Mode)) found.Prepared = PrepareFlow(std::move(*def), types);
  return found;
}

}  // namespace

nodespec::TSubFlowResult E2::RunSubFlow(const std::string& flowId, const data::Envelope& input, bool inject,
                                        bool readBack, bool deepTrace) {
  bool readDone = false;
  return runSubFlow(flowId, input, inject, readBack, deepTrace, readDone);
}

nodespec::TSubFlowResult E2::runSubFlow(const std::string& flowId, const data::Envelope& input, bool inject,
                                        bool readBack, bool deepTrace, bool& readDone) {
  data::Envelope defaultResult = data::FromJsonInterfaceMustParse(data::kOriginNode, Json::object());
  auto fail = [&defaultResult](std::string message) {
    return nodespec::TSubFlowResult{defaultResult, Error{std::move(message)}};
  };
  auto childInput = data::FromEnvelopeData(data::kOriginFlow, input);
  if (!childInput) return fail("subflow rejected input data: " + childInput.error().message);

  if (sameFlowId(flowId, Flow().Id)) return fail("subflow attempted to execute parent flow");
  std::string rootId, rootName;
  {
    utils::ReaderLock r(State.Lock);
    rootId = State.Stores.StoreMeta.GetStringDefault(kMetaRootFlowId, "");
    rootName = State.Stores.StoreMeta.GetStringDefault(kMetaRootFlowName, "");
  }
  if (sameFlowId(flowId, rootId)) return fail("subflow attempted to execute root flow");
  // A chain that returns to a flow in its middle (A, B, C, B, ...) would nest
  // child engines on this thread without end.
  if (State.SubflowDepth >= kMaxSubflowDepth) {
    return fail("subflow nesting limit exceeded: more than " + std::to_string(kMaxSubflowDepth) +
                " nested subflows");
  }
  const TEngine2Facilities& facilities = State.Facilities;
  if (!facilities.GetPreparedFlowDef && !facilities.GetFlowDef) {
    return fail("unable to run subflow; facility not available to engine");
  }

  auto def = lookUpSubflow(facilities, *State.Prepared->Types, State.Ctx.RunMode, flowId);
  if (!def) {
    if (State.debugOn()) State.debug("RunSubFlow", "failed to retrieve subflow " + flowId + ": " + def.error().message);
    return fail("flow not found: " + flowId);
  }
  if (!isSubflowMode(def->Mode)) return fail("subflow must be task or graph flow: " + flowId);
  if (!def->Prepared) return fail("subflow definition rejected: " + def->Prepared.error().message);

  auto child = Create(State.Ctx.RunSource, State.Ctx.RunMode);
  TEngine2Facilities lent = facilities;
  if (!deepTrace) lent.EgressTrace = nullptr;
  child->SetFacilities(std::move(lent));
  RunState& childState = child->State;
  childState.Ctx.EnableDebug = State.Ctx.EnableDebug;
  childState.Ctx.OriginFlowId = State.Ctx.OriginFlowId;
  childState.Ctx.OriginTriggerId = State.Ctx.OriginTriggerId;
  childState.SubflowDepth = State.SubflowDepth + 1;
  child->SetFlow(std::move(*def->Prepared));

  child->SetMeta(kMetaParentFlowId, Flow().Id);
  child->SetMeta(kMetaParentFlowName, Flow().Name);
  child->SetMeta(kMetaRootFlowId, rootId);
  child->SetMeta(kMetaRootFlowName, rootName);

  if (inject) {
    // CopyStore leaves out values without a JSON form instead of failing, so
    // the copy always succeeds.
    store::Store copy;
    {
      utils::ReaderLock r(State.Lock);
      copy = State.Stores.StoreData.CopyStore();
    }
    utils::WriterLock w(childState.Lock);
    childState.Stores.StoreData.SetAll(copy.GetAll());
  }
  if (auto in = child->SetInput(std::move(*childInput)); !in) {
    return fail("subflow rejected input data: " + in.error().message);
  }
  if (State.debugOn()) State.debug("RunSubFlow", "-- running subflow");
  if (auto ran = child->Run(); !ran) {
    if (State.debugOn()) State.debug("RunSubFlow", "! subflow error: " + ran.error().message);
    return fail("subflow failed: " + ran.error().message);
  }
  if (State.debugOn()) State.debug("RunSubFlow", "-- subflow done");
  if (readBack) {
    std::shared_ptr<store::ValueMap> values;
    {
      // Writing: GetAll may give the child's store a map of its own.
      utils::WriterLock childLock(childState.Lock);
      values = childState.Stores.StoreData.GetAll();
    }
    utils::WriterLock w(State.Lock);
    State.Stores.StoreData.SetAll(std::move(values));
    readDone = true;
  }
  data::Envelope output = child->GetFlowOutput();
  if (output.Meta.SrcNodeKey == "error") return nodespec::TSubFlowResult{std::move(output), Error{"subflow error"}};
  return nodespec::TSubFlowResult{std::move(output), std::nullopt};
}

}  // namespace quelta::engine2
