#pragma once
// The fixture of the runner tests: the test node types registered, and one
// run of a definition with the input {"in": 1}.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/graph_runner.h"
#include "pkg/engine2/task_runner.h"
#include "pkg/engine2/test_nodes.h"

namespace quelta::engine2::testing {

// The engine's inner steps, for the tests that drive them one by one.
struct E2Internals {
  // One node execution as the runner of the engine's mode (graph or task) runs
  // it, of the engine's node at `index` in definition order.
  static Result<void> runNode(E2& e, size_t index, data::Envelope input, const flow::TaskStackLevel* level,
                              std::vector<data::Envelope>& outputs) {
    const bool graph = e.State.Ctx.ExecMode == flow::kModeGraph;
    return e.Nodes.Run(e.State.Prepared->Nodes().at(index), std::move(input),
                       graph ? GraphRunner::kStyle : TaskRunner::Style(level), outputs);
  }
  static Result<void> graphRoute(E2& e, data::Envelope envelope) {
    return GraphRunner(e.State, e.Nodes).Route(std::move(envelope));
  }
  static size_t cachedNodes(const E2& e) { return e.State.NodeCache.size(); }
  static bool hasFlow(const E2& e) { return e.HasFlow; }
  static const flow::TFlow& flow(const E2& e) { return e.Flow(); }
};

class RunTest : public ::testing::Test {
 protected:
  TestNodeTypes types;

  // Runs `f` once. Without `result`, the run must succeed; with it, its result
  // is stored there.
  std::unique_ptr<E2> run(const flow::TFlow& f, Result<void>* result = nullptr) {
    auto e = Create("webhook", "live");
    auto set = e->SetFlow(f, registry::Global());
    EXPECT_TRUE(set.has_value()) << set.error().message;
    (void)e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"in", 1}}));
    auto ran = e->Run();
    if (result) {
      *result = ran;
    } else {
      EXPECT_TRUE(ran.has_value()) << ran.error().message;
    }
    return e;
  }
};

}  // namespace quelta::engine2::testing
