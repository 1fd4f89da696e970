// The task runner: levels in ascending order, each disabled, conditional,
// sequential or parallel, optionally ending the run once it ran; every node
// output becomes a flow output.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/vm.h"

namespace quelta::engine2 {
namespace {

// "'<name>' [#<order>] (<id>)" for the debug lines of a level.
std::string levelText(const flow::TaskStackLevel& level) {
  return "'" + level.Name + "' [#" + std::to_string(level.Order) + "] (" + level.Id + ")";
}

// A failed node of a level: "    failed: <node>: ! <error of runNode>", whose
// own text already names the node in the same form.
std::unexpected<Error> nodeFailed(const flow::TNode& node, const Error& error) {
  return Fail("    failed: " + node.String() + ": ! " + error.message);
}

}  // namespace

Result<void> E2::runTask() {
  const auto& levels = Prepared->SortedLevels;
  if (levels.empty()) return Fail("task task stack is empty");
  for (const flow::TaskStackLevel* level : levels) {
    if (level->Disabled) {
      if (debugOn()) debug("taskRunInternal", "disabled: " + levelText(*level));
      continue;
    }
    if (debugOn()) {
      debug("taskRunInternal", "");
      debug("taskRunInternal", "run: " + levelText(*level));
    }
    if (!level->Condition.empty()) {
      if (debugOn()) debug("taskRunInternal", "  condition...");
      RunStores live{&Stores.StoreMeta, &Stores.StoreVars, &Stores.StoreData, &Stores.StoreWeb, &Stores.StoreBrand};
      ConditionContext cc{live, &Lock, Ctx.ExecMode, Data.Outputs.empty() ? nullptr : &Data.Outputs.front(),
                          Data.Input.get(), debugFn("evalCondition")};
      auto holds = evalCondition(cc, level->Condition);
      if (!holds) return Fail("    condition error: " + holds.error().message);
      if (!*holds) {
        if (debugOn()) debug("taskRunInternal", "    false, skipping");
        continue;
      }
      if (debugOn()) debug("taskRunInternal", "    true");
    } else if (debugOn()) {
      debug("taskRunInternal", "  [ * ]");
    }
    if (auto ran = taskRunLevel(*level); !ran) {
      if (debugOn()) debug("taskRunInternal", "  error: " + ran.error().message);
      return Fail("task level run error: " + ran.error().message);
    }
    if (level->StopOnMatch) {
      if (debugOn()) debug("taskRunInternal", "  stop-on-match");
      return {};
    }
  }
  return {};
}

Result<void> E2::taskRunLevel(const flow::TaskStackLevel& level) {
  const auto& nodes = Prepared->NodesOfLevel(level.Id);
  if (debugOn()) debug("taskRunLevel", "  nodes: " + std::to_string(nodes.size()));
  if (level.Parallel) {
    if (auto ran = taskRunParallel(level, nodes); !ran) return ran;
  } else {
    for (const flow::TNode* node : nodes) {
      if (auto ran = taskRunNodeSync(level, *node); !ran) return ran;
    }
  }
  if (debugOn()) debug("taskHookAfterRunLevel", "  level done");
  return {};
}

Result<void> E2::taskRunNodeSync(const flow::TaskStackLevel& level, const flow::TNode& node) {
  data::Envelope input = taskGetNodeInput(node);
  std::vector<data::Envelope> outputs;
  if (auto ran = runNode(node, input, &level, outputs); !ran) return nodeFailed(node, ran.error());
  for (const auto& out : outputs) graphAddOutput(out);
  return {};
}

Result<void> E2::taskRunParallel(const flow::TaskStackLevel& level, const std::vector<const flow::TNode*>& nodes) {
  // The result queue: one slot per node, so no sender ever waits; results are
  // kept in the order they arrive.
  std::mutex resultsMutex;
  std::condition_variable arrived;
  std::vector<Result<void>> results;
  results.reserve(nodes.size());

  auto runOne = [this, &level, &resultsMutex, &arrived, &results](const flow::TNode* node) {
    Result<void> result;
    // Nothing may escape this thread: any fault becomes the node's failure.
    try {
      data::Envelope input;
      {
        std::shared_lock r(Lock);
        input = taskGetNodeInput(*node);
      }
      std::vector<data::Envelope> outputs;
      result = runNode(*node, input, &level, outputs);
      if (!result) {
        result = nodeFailed(*node, result.error());
      } else {
        // The trace sink is a host function: it is called without the lock.
        std::vector<data::Envelope> traced;
        {
          std::unique_lock w(Lock);
          for (const auto& out : outputs) graphAddOutput(out, &traced);
        }
        for (const auto& copy : traced) Facilities.EgressTrace(copy);
      }
    } catch (const std::exception& ex) {
      result = Fail("    failed: " + node->String() + ": ! unexpected exception: " + ex.what());
    } catch (...) {
      result = Fail("    failed: " + node->String() + ": ! unexpected exception");
    }
    std::lock_guard g(resultsMutex);
    results.push_back(std::move(result));
    arrived.notify_one();
  };

  std::vector<std::thread> threads;
  threads.reserve(nodes.size());
  for (const flow::TNode* node : nodes) {
    if (debugOn()) debug("taskRunLevel", "  start: " + std::to_string(node->StackLevelPos));
    try {
      threads.emplace_back(runOne, node);
    } catch (const std::system_error&) {
      // No thread to be had: run the node here so that it still delivers.
      runOne(node);
    }
  }
  {
    std::unique_lock lock(resultsMutex);
    for (size_t n = 1; n <= nodes.size(); ++n) {
      if (debugOn()) debug("taskRunLevel", "  completed: " + std::to_string(n));
      arrived.wait(lock, [&] { return results.size() >= n; });
    }
  }
  for (auto& t : threads) t.join();
  for (auto& result : results) {
    if (!result) return result;
  }
  return {};
}

data::Envelope E2::taskGetNodeInput(const flow::TNode& node) const {
  if (node.InputFlow) return *Data.Input;
  if (!node.InputNodeId.empty()) {
    for (const auto& out : Data.Outputs) {
      if (out.Meta.SrcNodeId == node.InputNodeId) return out;
    }
  }
  data::Envelope fallback = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::object());
  fallback.Meta.IsDefaultInput = true;
  return fallback;
}

}  // namespace quelta::engine2
