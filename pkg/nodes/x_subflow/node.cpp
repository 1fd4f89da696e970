/*
 * Runs one child flow and turns its result into an item for the parent flow. RunWithContext reads
 * the configuration, lets subflowInput choose the input, calls RunSubFlow and emits on "out" or
 * "error". A failed child run is reported as an item while the node itself succeeds. Problems that
 * prevent the run, or output without a JSON form, are returned as errors instead.
 */
#include "pkg/nodes/x_subflow/node.h"

#include "pkg/data/constructors.h"
#include "pkg/nodes/x_subflow/common.h"

namespace quelta::nodes::x_subflow {

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const { return checkTargetAndInput(config); }

// Extends the shared spec with the two data store switches. Orders 5 and 6 place them after the
// flow and before deep_trace.
nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = subflowNodeSpec(
      "subflow", "Subflow", "Execute a task or graph subflow", "The target flow to execute",
      "If enabled, the flow editor's run output will include the internal inputs/outputs of the subflow, for "
      "easier testing, but otherwise has no effect on flow or subflow execution");
  spec.AddField(nodespec::NewBoolField("inject_data")
                    .SetName("Inject data store")
                    .SetDescription("Inject the parent flow's data store into the subflow")
                    .SetDefault(false)
                    .SetOrder(5));
  spec.AddField(nodespec::NewBoolField("read_data")
                    .SetName("Update data store")
                    .SetDescription("Replace the parent flow's data store from the subflow, if it completed "
                                    "without errors")
                    .SetDefault(false)
                    .SetOrder(6));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  // The context is moved into the member first, so everything after this must read Ctx and not the
  // emptied parameter.
  Ctx = std::move(ctx);
  FlowId = Ctx.Config.GetStringField("flowId", "");
  bool injectData = Ctx.Config.GetBoolField("inject_data", false);
  bool readData = Ctx.Config.GetBoolField("read_data", false);
  std::string inputJson = Ctx.Config.GetStringField("input_json", "");
  bool deepTrace = Ctx.Config.GetBoolField("deep_trace", false);

  // Input is prepared before the target is tested, so a bad input_json is reported even when
  // flowId is empty. CheckConfig reports these two in the opposite order.
  auto input = subflowInput(std::move(inputJson), Ctx.InputEnv);
  if (!input) return std::unexpected(input.error());
  if (FlowId.empty()) return Fail("no target flow specified");
  if (!Ctx.EngineCtx.RunSubFlow) return Fail("no subflow facility");

  nodespec::TSubFlowResult result = Ctx.EngineCtx.RunSubFlow(FlowId, *input, injectData, readData, deepTrace);
  // The child's output is passed on with the error just for object input: {"a":1} gives the
  // returned data, while [1] or a string gives null under "output".
  if (result.Err) {
    Json output = input->Type == data::kTypeObject ? result.Output.GetData() : Json();
    Ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode,
                                                           Json{{"error", result.Err->message}, {"output", output}}));
    return {};
  }
  // The child's data is wrapped anew so that the emitted envelope has this node as its origin.
  auto out = data::FromEnvelopeData(data::kOriginNode, result.Output);
  if (!out) return Fail("subflow output data is not valid JSON data");
  Ctx.OutputFn("out", std::move(*out));
  return {};
}

}  // namespace quelta::nodes::x_subflow
