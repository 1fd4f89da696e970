// The task runner: levels in ascending order, each disabled, conditional,
// sequential or parallel, optionally ending the run once it ran; every node
// output becomes a flow output.

#include "pkg/engine2/task_runner.h"
#include "pkg/engine2/vm.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {
namespace {

// "'<name>' [#<order>] (<id>)" for the debug lines of a level.
std::string levelText(const flow::TaskStackLevel& level) {
  return "'" + level.Name + "' [#" + std::to_string(level.Order) + "] (" + level.Id + ")";
}

// A failed node of a level: "    failed: <node>: ! <error of the node run>",
// whose own text already names the node in the same form.
std::unexpected<Error> nodeFailed(const flow::TNode& node, const Error& error) {
  return Fail("    failed: " + node.String() + ": ! " + error.message);
}

}  // namespace

NodeRunStyle TaskRunner::Style(const flow::TaskStackLevel* level) {
  return NodeRunStyle{.TraceInput = true, .StampStackPosition = true, .Level = level};
}

void TaskRunner::CountOutputBytes() {
  utils::WriterLock w(state_.Lock);
  for (const auto& out : state_.Data.Outputs) state_.Stats.BytesFlowOutput += out.ByteSize;
}

Result<void> TaskRunner::Run() {
  RunState& s = state_;
  const auto& levels = s.Prepared->SortedLevels;
  if (levels.empty()) return Fail("task task stack is empty");
  for (const flow::TaskStackLevel* level : levels) {
    if (level->Disabled) {
      if (s.debugOn()) s.debug("taskRunInternal", "disabled: " + levelText(*level));
      continue;
    }
    if (s.debugOn()) {
      s.debug("taskRunInternal", "");
      s.debug("taskRunInternal", "run: " + levelText(*level));
    }
    if (!level->Condition.empty()) {
      if (s.debugOn()) s.debug("taskRunInternal", "  condition...");
      auto holds = evalCondition(s.Condition(), level->Condition);
      if (!holds) return Fail("    condition error: " + holds.error().message);
      if (!*holds) {
        if (s.debugOn()) s.debug("taskRunInternal", "    false, skipping");
        continue;
      }
      if (s.debugOn()) s.debug("taskRunInternal", "    true");
    } else if (s.debugOn()) {
      s.debug("taskRunInternal", "  [ * ]");
    }
    if (auto ran = runLevel(*level); !ran) {
      if (s.debugOn()) s.debug("taskRunInternal", "  error: " + ran.error().message);
      return Fail("task level run error: " + ran.error().message);
    }
    if (level->StopOnMatch) {
      if (s.debugOn()) s.debug("taskRunInternal", "  stop-on-match");
      return {};
    }
  }
  return {};
}

Result<void> TaskRunner::runLevel(const flow::TaskStackLevel& level) {
  const auto& nodes = state_.Prepared->NodesOfLevel(level.Id);
  if (state_.debugOn()) state_.debug("taskRunLevel", "  nodes: " + std::to_string(nodes.size()));
  if (level.Parallel) {
    if (auto ran = runParallel(level, nodes); !ran) return ran;
  } else {
    for (const flow::TNode* node : nodes) {
      if (auto ran = runNodeSync(level, *node); !ran) return ran;
    }
  }
  if (state_.debugOn()) state_.debug("taskHookAfterRunLevel", "  level done");
  return {};
}

Result<void> TaskRunner::runNodeSync(const flow::TaskStackLevel& level, const flow::TNode& node) {
  data::Envelope input;
  {
    utils::ReaderLock r(state_.Lock);
    input = state_.NodeInput(node);
  }
  std::vector<data::Envelope> outputs;
  if (auto ran = nodes_.Run(node, std::move(input), Style(&level), outputs); !ran) return nodeFailed(node, ran.error());
  state_.AddOutputsLocked(outputs);
  return {};
}

Result<void> TaskRunner::runParallel(const flow::TaskStackLevel& level, const std::vector<const flow::TNode*>& nodes) {
  // The nodes' results in the order they arrive; no sender ever waits.
  struct Results {
    utils::Mutex mutex;
    utils::CondVar arrived;
    std::vector<Result<void>> list GUARDED_BY(mutex);
  } results;
  const NodeRunStyle style = Style(&level);

  auto runOne = [this, &style, &results](const flow::TNode* node) {
    Result<void> result;
    // Nothing may escape this thread: any fault becomes the node's failure.
    try {
      data::Envelope input;
      {
        utils::ReaderLock r(state_.Lock);
        input = state_.NodeInput(*node);
      }
      std::vector<data::Envelope> outputs;
      result = nodes_.Run(*node, std::move(input), style, outputs);
      if (!result) {
        result = nodeFailed(*node, result.error());
      } else {
        state_.AddOutputsLocked(outputs);
      }
    } catch (const std::exception& ex) {
      result = Fail("    failed: " + node->String() + ": ! unexpected exception: " + ex.what());
    } catch (...) {
      result = Fail("    failed: " + node->String() + ": ! unexpected exception");
    }
    utils::MutexLock g(results.mutex);
    results.list.push_back(std::move(result));
    results.arrived.NotifyOne();
  };

  // The level's own threads, one per node, so a level never waits behind
  // another run's; they end with the level, as a thread keeps the script
  // context it made for its life (a shared pool would keep contexts past the
  // run and past the interpreter's shutdown).
  utils::Executor threads("parallel node", nodes.size());
  for (const flow::TNode* node : nodes) {
    if (state_.debugOn()) state_.debug("taskRunLevel", "  start: " + std::to_string(node->StackLevelPos));
    // No thread to be had: run the node here so that it still delivers.
    if (!threads.Submit([&runOne, node] { runOne(node); })) runOne(node);
  }
  utils::MutexLock lock(results.mutex);
  for (size_t n = 1; n <= nodes.size(); ++n) {
    if (state_.debugOn()) state_.debug("taskRunLevel", "  completed: " + std::to_string(n));
    results.arrived.Wait(lock, [&]() REQUIRES(results.mutex) { return results.list.size() >= n; });
  }
  for (auto& result : results.list) {
    if (!result) return result;
  }
  return {};
}

}  // namespace quelta::engine2
