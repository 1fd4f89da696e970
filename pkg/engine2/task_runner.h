#pragma once
// The task runner: the levels of a task flow in order.

#include <vector>

#include "pkg/engine2/runner.h"

namespace quelta::engine2 {

// Runs the levels of a task flow in ascending order, each disabled,
// conditional, sequential or parallel, optionally ending the run once it ran;
// every node output becomes a flow output. The nodes of a parallel level run on
// threads of their own and share the run state under its Lock; otherwise it
// belongs to the thread that drives the engine.
class TaskRunner final : public Runner {
 public:
  TaskRunner(RunState& state, NodeRunner& nodes) : Runner(state, nodes) {}

  // Fails with "task task stack is empty", "    condition error: <error>" or
  // "task level run error: <error of the level>".
  Result<void> Run() override;
  // Every flow output counts.
  void CountOutputBytes() override;

  // How task nodes run: on the level's position, the input traced.
  static NodeRunStyle Style(const flow::TaskStackLevel* level);

 private:
  Result<void> runLevel(const flow::TaskStackLevel& level);
  Result<void> runNodeSync(const flow::TaskStackLevel& level, const flow::TNode& node);
  Result<void> runParallel(const flow::TaskStackLevel& level, const std::vector<const flow::TNode*>& nodes);
};

}  // namespace quelta::engine2
