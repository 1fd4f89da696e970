// The graph runner: envelopes move breadth-first along the first connection
// leaving each port; what leaves an unconnected port becomes a flow output.
// A routing limit (connections + 20) stops loops.

#include <mutex>

#include "pkg/engine2/engine.h"
#include "pkg/utils/utils.h"

namespace quelta::engine2 {
namespace {

constexpr int64_t kLoopAllowance = 20;

// The field-by-field form of an envelope for the "node ID empty" error.
std::string fullForm(const data::Envelope& e) {
  const auto& m = e.Meta;
  return "{Id:" + e.Id + " Origin:" + e.Origin + " Kind:" + e.Kind + " Format:" + e.Format + " Type:" + e.Type +
         " ByteSize:" + std::to_string(e.ByteSize) + " Meta:{DstNodeId:" + m.DstNodeId +
         " DestNodeKey:" + m.DestNodeKey + " SrcNodeId:" + m.SrcNodeId + " SrcNodeKey:" + m.SrcNodeKey +
         " FlowId:" + m.FlowId + "}}";
}

}  // namespace

Result<void> E2::graphRun() {
  if (auto routed = graphRoute(*Data.Input); !routed) return routed;
  return graphRunInternal();
}

Result<void> E2::graphRoute(data::Envelope envelope) {
  const auto& m = envelope.Meta;
  if (envelope.Origin == data::kOriginNode) {
    if (m.SrcNodeId.empty()) {
      return Fail("data pre-routing error: a node-originated envelope does not contain a source node ID. Envelope: " +
                  envelope.String());
    }
    if (m.SrcNodeKey.empty()) {
      return Fail(
          "data pre-routing error: a node-originated envelope does not contain a source node channel. Envelope: " +
          envelope.String());
    }
  } else if (envelope.Origin != data::kOriginFlow) {
    return Fail(
        "data pre-routing error: attempted to route data which is neither flow input, or node output. Envelope: " +
        envelope.String());
  }
  Stats.CountRouted += 1;
  if (debugOn()) debug("graphRoute", "route: " + envelope.String());

  if (envelope.Origin == data::kOriginFlow) {
    const auto& head = Prepared->HeadNode;
    if (!head) return Fail("unable to find head node: " + head.error().message);
    if (head->empty()) return Fail("unable to find head node: ");
    if (debugOn()) debug("graphRoute", "    input -> head (" + utils::ShortId(*head) + ")");
    envelope.Meta.DstNodeId = *head;
    envelope.Meta.DestNodeKey = "in";
    graphAddRouted(envelope);
    return {};
  }
  if (const auto* c = Prepared->ConnectionFrom(m.SrcNodeId, m.SrcNodeKey)) {
    if (debugOn()) debug("graphRoute", "    " + m.SrcNodeId + ":" + m.SrcNodeKey + " -> node");
    envelope.Meta.DstNodeId = c->DestId;
    envelope.Meta.DestNodeKey = c->DestKey;
    graphAddRouted(envelope);
  } else {
    if (debugOn()) debug("graphRoute", "    " + m.SrcNodeId + ":" + m.SrcNodeKey + " -> out");
    graphAddOutput(envelope);
  }
  return {};
}

void E2::graphAddRouted(const data::Envelope& envelope) {
  if (debugOn()) debug("graphAddRouted", "    queue + " + envelope.String());
  Data.RunQueue.push_back(*DeepCopy(envelope));
  Stats.CountDataCopies += 1;
  Stats.CountQueued += 1;
  if (Facilities.EgressTrace) Facilities.EgressTrace(Data.RunQueue.back());
}

void E2::graphAddOutput(const data::Envelope& envelope, std::vector<data::Envelope>* traceLater) {
  if (debugOn()) debug("graphAddOutput", "    output + " + envelope.String());
  Data.Outputs.push_back(*DeepCopy(envelope));
  Stats.CountDataCopies += 1;
  if (!Facilities.EgressTrace) return;
  if (traceLater) {
    traceLater->push_back(Data.Outputs.back());
  } else {
    Facilities.EgressTrace(Data.Outputs.back());
  }
}

Result<void> E2::graphRunInternal() {
  const int64_t limit = graphGetRoutingLimit();
  std::vector<data::Envelope> outputs;
  while (!Data.RunQueue.empty()) {
    data::Envelope next = std::move(Data.RunQueue.front());
    Data.RunQueue.pop_front();
    if (next.Meta.DstNodeId.empty()) return Fail("node ID empty on queued node: " + fullForm(next));
    const flow::TNode* node = Prepared->NodeById(next.Meta.DstNodeId);
    if (!node) return Fail("[graphRunInternal] node not found: " + next.Meta.DstNodeId);

    outputs.clear();
    if (auto ran = runNode(*node, next, nullptr, outputs); !ran) {
      return Fail("node execution failed: " + node->String() + ": ! " + ran.error().message);
    }
    for (auto& out : outputs) {
      if (auto routed = graphRoute(std::move(out)); !routed) return routed;
    }
    if (Data.RunQueue.empty()) return {};
    if (Stats.CountRouted > limit) {
      std::string text = "exceeded graph loop protection limit: " + std::to_string(limit) + " (" +
                         std::to_string(kLoopAllowance) + " + connections)";
      if (debugOn()) debug("graphRunInternal", text);
      return Fail(text);
    }
  }
  return {};
}

}  // namespace quelta::engine2
