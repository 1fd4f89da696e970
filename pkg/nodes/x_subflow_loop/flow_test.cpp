// A subflow loop through the engine: a task flow loops over an array with a
// child flow made of the real JSON node types.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_subflow_loop {
namespace {

using namespace engine2::testing;
using testing::J;

// The child: marks its input object and copies one member of it.
flow::TFlow ChildFlow() {
  // The two nodes sit on successive levels because "pick" reads what "mark" produced. An element
  // without "n" yields the default: {"n":3} gives 3 and {"x":1} gives 0.
  return TaskFlow(kFlowB, {Level("L1", 1), Level("L2", 2)},
                  {Typed("mark", "json_set", Json{{"path", "seen"}, {"value", "true"}}, "L1"),
                   Typed("pick", "json_get", Json{{"path", "n"}, {"default", "0"}}, "L2", "mark")});
}

// Result of one parent run. The engine is returned along with the output, so it lives as long as
// the caller keeps the result.
struct LoopRun {
  std::unique_ptr<engine2::E2> Engine;
  Json Output;
};

// Runs a parent flow holding a single loop node and returns the flow's output. The configuration
// is a copy, so setting flowId does not touch the caller's value. The host must already hold the
// child, unless its absence is what the test wants.
LoopRun RunLoop(engine2::MemoryHost& host, Json config, Json input) {
  config["flowId"] = kFlowB;
  flow::TFlow parent = TaskFlow(kFlowA, {Level("L1", 1)}, {Typed("loop", "subflow_loop", config, "L1")});
  auto e = engine2::Create("editor", "test");
  e->SetFacilities(host.Facilities());
  auto set = e->SetFlow(parent, registry::Global());
  // EXPECT is used throughout because the fatal ASSERT macros need a function that returns void.
  // The error text is read just when the expectation fails.
  EXPECT_TRUE(set) << set.error().message;
  EXPECT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, input)));
  auto ran = e->Run();
  EXPECT_TRUE(ran) << ran.error().message;
  // The output is copied out before the engine is moved into the result.
  Json out = e->GetFlowOutput().GetData();
  return {std::move(e), std::move(out)};
}

TEST(SubflowLoopFlowTest, LoopsOverAnArrayInOrder) {
  engine2::MemoryHost host;
  host.AddFlow(ChildFlow());
  // The third element has no "n", so its 0 shows that results keep the input order and are not
  // sorted or dropped.
  LoopRun r = RunLoop(host, Json::object(), J(R"([{"n":3},{"n":1},{"x":1},{"n":2}])"));
  EXPECT_EQ(r.Output, J("[3,1,0,2]"));

  // The third element is cut off by the limit, and the run still counts as a success.
  LoopRun limited = RunLoop(host, Json{{"limit", 2}}, J(R"([{"n":3},{"n":1},{"n":2}])"));
  EXPECT_EQ(limited.Output, J("[3,1]"));
}

TEST(SubflowLoopFlowTest, FailedElementAndMissingTarget) {
  engine2::MemoryHost host;
  // A child whose json_get has an invalid default fails as a node.
  host.AddFlow(TaskFlow(kFlowB, {Level("L1", 1)},
                        {Typed("pick", "json_get", Json{{"path", "n"}, {"default", "{"}}, "L1")}));
  // The failure comes out as ordinary flow output, so RunLoop's own expectations hold. The object
  // names the element by a zero-based index.
  LoopRun failed = RunLoop(host, Json::object(), J(R"([{"n":1}])"));
  ASSERT_TRUE(failed.Output.is_object()) << failed.Output.dump();
  EXPECT_EQ(failed.Output["input"], J(R"({"n":1})"));
  EXPECT_EQ(failed.Output["error"].get<std::string>().rfind("error processing input item #0: subflow failed: ", 0), 0u)
      << failed.Output.dump();
  EXPECT_EQ(failed.Output["outputSub"], Json::object());

  // Both elements fail and both are skipped, which leaves an empty array rather than an error.
  LoopRun ignored = RunLoop(host, Json{{"ignore_errors", true}}, J(R"([{"n":1},{"n":2}])"));
  EXPECT_EQ(ignored.Output, Json::array());

  // A host without flows makes the lookup of the child fail. The loop reports this like any other
  // failed element, with the index in front.
  engine2::MemoryHost empty;
  LoopRun missing = RunLoop(empty, Json::object(), J("[1]"));
  EXPECT_EQ(missing.Output["error"], std::string("error processing input item #0: flow not found: ") + kFlowB);
}

}  // namespace
}  // namespace quelta::nodes::x_subflow_loop
