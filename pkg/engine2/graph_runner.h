#pragma once
// The graph runner: envelopes routed along the connections of a graph flow.

#include "pkg/engine2/runner.h"

namespace quelta::engine2 {

// Moves envelopes breadth-first along the first connection leaving each port;
// what leaves an unconnected port becomes a flow output. A routing limit
// (connections + 20) stops loops. Belongs to the thread that drives the
// engine: graph nodes run one at a time.
class GraphRunner final : public Runner {
 public:
  GraphRunner(RunState& state, NodeRunner& nodes) : Runner(state, nodes) {}

  // Routes the flow input to the head node and runs the queue to its end.
  // Fails with the routing errors below, "node ID empty on queued node: ...",
  // "[graphRunInternal] node not found: <id>", "node execution failed: <node>:
  // ! <error>" or "exceeded graph loop protection limit: ...".
  Result<void> Run() override;

  // Queues an envelope for the node its origin leads to, or makes it a flow
  // output. Fails with "data pre-routing error: ..." for an envelope that is
  // neither flow input nor addressed node output, or "unable to find head
  // node: ...".
  Result<void> Route(data::Envelope&& envelope);

  // How graph nodes run: the routed destination kept, cached instances.
  static constexpr NodeRunStyle kStyle{.KeepRoutedDestination = true, .CountEveryInput = true, .UseNodeCache = true};

 private:
  // Queues `envelope` (its raw text dropped, as a deep copy drops it).
  void addRouted(data::Envelope&& envelope);
  Result<void> runQueue();
  // Runs the node a queued envelope is addressed to, its emitted envelopes
  // appended to `outputs`.
  Result<void> runQueued(data::Envelope&& next, std::vector<data::Envelope>& outputs);
};

}  // namespace quelta::engine2
