// The helpers of the run state that the runners share.

#include "pkg/engine2/run_state.h"

#include <cstdio>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"

namespace quelta::engine2 {

// Only the stores' addresses: the evaluators take Lock to read through them.
RunStores RunState::Live() {
  return RunStores{&Stores.StoreMeta, &Stores.StoreVars, &Stores.StoreData, &Stores.StoreWeb, &Stores.StoreBrand};
}

// Gathers pointers under a read lock that ends on return; the evaluators lock again through the
// Lock passed along. The pointer to the first output holds only until Outputs next grows.
ConditionContext RunState::Condition() {
  utils::ReaderLock read(Lock);
  return ConditionContext{Live(), &Lock, Ctx.ExecMode, Data.Outputs.empty() ? nullptr : &Data.Outputs.front(),
                          Data.Input.get(), debugFn("evalCondition")};
}

void RunState::AddOutputsLocked(std::span<const data::Envelope> outputs) {
  // The trace sink is a host function: it is called without the lock.
  std::vector<data::Envelope> traced;
  {
    utils::WriterLock w(Lock);
    for (const auto& out : outputs) {
      if (debugOn()) debug("graphAddOutput", "    output + " + out.String());
      Data.Outputs.push_back(*DeepCopy(out));
      Stats.CountDataCopies += 1;
      // Copied again because a reference into Outputs could dangle once the lock is released and
      // another node appends.
      if (Facilities.EgressTrace) traced.push_back(Data.Outputs.back());
    }
  }
  for (const auto& copy : traced) Facilities.EgressTrace(copy);
}

data::Envelope RunState::NodeInput(const flow::TNode& node) const {
  if (node.InputFlow) return *Data.Input;
  if (!node.InputNodeId.empty()) {
    // The earliest match wins: with outputs from a, b, b and input node b, the second entry is
    // returned.
    for (const auto& out : Data.Outputs) {
      if (out.Meta.SrcNodeId == node.InputNodeId) return out;
    }
  }
  data::Envelope fallback = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::object());
  // Tells this empty object from a real input that happens to be empty.
  fallback.Meta.IsDefaultInput = true;
  return fallback;
}

void RunState::debug(std::string_view op, std::string_view msg) const {
  if (!Ctx.EnableDebug) return;
  // The precision bounds the views, which need no terminating null; evalCondition, 13 characters,
  // is padded with 12 blanks.
  std::printf("[e2:debug][%-25.*s] %.*s\n", static_cast<int>(op.size()), op.data(), static_cast<int>(msg.size()),
              msg.data());
}

DebugFn RunState::debugFn(std::string_view op) const {
  if (!Ctx.EnableDebug) return {};
  // The receiver keeps this and a view of op, so it must not outlive either.
  return [this, op](std::string_view msg) { debug(op, msg); };
}

}  // namespace quelta::engine2
