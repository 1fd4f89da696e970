// The graph runner: envelopes move breadth-first along the first connection
// leaving each port; what leaves an unconnected port becomes a flow output.
// A routing limit (connections + 20) stops loops.

#include "pkg/engine2/engine.h"
#include "pkg/engine2/graph_runner.h"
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

Result<void> GraphRunner::Run() {
  data::Envelope input;
  {
    utils::ReaderLock r(state_.Lock);
    input = *state_.Data.Input;
  }
  if (auto routed = Route(std::move(input)); !routed) return routed;
  return runQueue();
}

Result<void> GraphRunner::Route(data::Envelope&& envelope) {
  RunState& s = state_;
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
  {
    utils::WriterLock w(s.Lock);
    s.Stats.CountRouted += 1;
  }
  if (s.debugOn()) s.debug("graphRoute", "route: " + envelope.String());

  if (envelope.Origin == data::kOriginFlow) {
    const auto& head = s.Prepared->HeadNode;
    if (!head) return Fail("unable to find head node: " + head.error().message);
    if (head->empty()) return Fail("unable to find head node: ");
    if (s.debugOn()) s.debug("graphRoute", "    input -> head (" + utils::ShortId(*head) + ")");
    envelope.Meta.DstNodeId = *head;
    envelope.Meta.DestNodeKey = "in";
    addRouted(std::move(envelope));
    return {};
  }
  if (const auto* c = s.Prepared->ConnectionFrom(m.SrcNodeId, m.SrcNodeKey)) {
    if (s.debugOn()) s.debug("graphRoute", "    " + m.SrcNodeId + ":" + m.SrcNodeKey + " -> node");
    envelope.Meta.DstNodeId = c->DestId;
    envelope.Meta.DestNodeKey = c->DestKey;
    addRouted(std::move(envelope));
  } else {
    if (s.debugOn()) s.debug("graphRoute", "    " + m.SrcNodeId + ":" + m.SrcNodeKey + " -> out");
    s.AddOutputsLocked({&envelope, 1});
  }
  return {};
}

void GraphRunner::addRouted(data::Envelope&& envelope) {
  RunState& s = state_;
  if (s.debugOn()) s.debug("graphAddRouted", "    queue + " + envelope.String());
  // The queued envelope is what DeepCopy would give: the routed one is not
  // used again, so it becomes that copy in place.
  envelope.Raw = nullptr;
  // The trace sink is a host function: it is called without the lock, and
  // before the envelope is queued, where another thread may take it.
  if (s.Facilities.EgressTrace) s.Facilities.EgressTrace(envelope);
  utils::WriterLock w(s.Lock);
  s.Data.RunQueue.push_back(std::move(envelope));
  s.Stats.CountDataCopies += 1;
  s.Stats.CountQueued += 1;
}

Result<void> GraphRunner::runQueue() {
  RunState& s = state_;
  const int64_t limit = s.Flow().CountConnections() + kLoopAllowance;
  std::vector<data::Envelope> outputs;
  while (true) {
    // The node takes the queued envelope where it lies (an envelope is costly to
    // move: a dozen texts), and it leaves the queue once the node is done with
    // it. Only this thread changes the queue while a graph runs.
    data::Envelope* next = nullptr;
    {
      utils::ReaderLock r(s.Lock);
      if (s.Data.RunQueue.empty()) break;
      next = &s.Data.RunQueue.front();
    }
    outputs.clear();
    auto ran = runQueued(std::move(*next), outputs);
    {
      utils::WriterLock w(s.Lock);
      s.Data.RunQueue.pop_front();
    }
    if (!ran) return ran;
    for (auto& out : outputs) {
      if (auto routed = Route(std::move(out)); !routed) return routed;
    }
    utils::ReaderLock r(s.Lock);
    if (s.Data.RunQueue.empty()) return {};
    if (s.Stats.CountRouted > limit) {
      std::string text = "exceeded graph loop protection limit: " + std::to_string(limit) + " (" +
                         std::to_string(kLoopAllowance) + " + connections)";
      if (s.debugOn()) s.debug("graphRunInternal", text);
      return Fail(text);
    }
  }
  return {};
}

Result<void> GraphRunner::runQueued(data::Envelope&& next, std::vector<data::Envelope>& outputs) {
  if (next.Meta.DstNodeId.empty()) return Fail("node ID empty on queued node: " + fullForm(next));
  const flow::TNode* node = state_.Prepared->NodeById(next.Meta.DstNodeId);
  if (!node) return Fail("[graphRunInternal] node not found: " + next.Meta.DstNodeId);
  if (auto ran = nodes_.Run(*node, std::move(next), kStyle, outputs); !ran) {
    return Fail("node execution failed: " + node->String() + ": ! " + ran.error().message);
  }
  return {};
}

}  // namespace quelta::engine2
