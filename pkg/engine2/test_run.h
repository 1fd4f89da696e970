#pragma once
// The fixture of the runner tests: the test node types registered, and one
// run of a definition with the input {"in": 1}.

#include <gtest/gtest.h>

#include <memory>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/test_nodes.h"

namespace quelta::engine2::testing {

class RunTest : public ::testing::Test {
 protected:
  TestNodeTypes types;

  // Runs `f` once. Without `result`, the run must succeed; with it, its result
  // is stored there.
  std::unique_ptr<E2> run(const flow::TFlow& f, Result<void>* result = nullptr) {
    auto e = Create("webhook", "live");
    auto set = e->SetFlow(f);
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
