#include "pkg/nodes/x_subflow/node.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::x_subflow {

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (config.GetStringField("flowId", "").empty()) return Fail("no target flow specified");
  std::string inputJson = config.GetStringField("input_json", "");
  if (!inputJson.empty() && !utils::ReadJson(inputJson)) return Fail("Input JSON contains invalid JSON");
  return {};
}

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("subflow", "0", "Subflow", "Execute a task or graph subflow");
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", "Default error"));
  spec.AddField(nodespec::NewStringField("flowId")
                    .SetName("Flow")
                    .SetUiType(std::string(nodespec::kUiSubflow))
                    .SetDescription("The target flow to execute")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0));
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
  spec.AddField(nodespec::NewBoolField("deep_trace")
                    .SetName("Deep trace")
                    .SetDescription("If enabled, the flow editor's run output will include the internal "
                                    "inputs/outputs of the subflow, for easier testing, but otherwise has no effect "
                                    "on flow or subflow execution")
                    .SetDefault(false)
                    .SetOrder(20));
  spec.AddField(nodespec::NewStringField("input_json")
                    .SetName("Input JSON")
                    .SetUiType(std::string(nodespec::kUiJson))
                    .SetDescription("Input data to subflow. If provided, it must contain parse-able JSON, and will "
                                    "override flow or node input configuration")
                    .SetDefault("")
                    .SetOrder(80)
                    .EnableExpressions());
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  FlowId = Ctx.Config.GetStringField("flowId", "");
  bool injectData = Ctx.Config.GetBoolField("inject_data", false);
  bool readData = Ctx.Config.GetBoolField("read_data", false);
  std::string inputJson = Ctx.Config.GetStringField("input_json", "");
  bool deepTrace = Ctx.Config.GetBoolField("deep_trace", false);

  // A configured text replaces the node input entirely.
  bool fromText = !inputJson.empty();
  Result<data::Envelope> input = fromText ? data::FromJsonBytes(data::kOriginNode, std::move(inputJson))
                                          : data::FromEnvelopeData(data::kOriginNode, Ctx.InputEnv);
  if (!input) {
    if (fromText) return Fail("unable to parse input_json: " + input.error().message);
    return Fail("node input data could not be serialized to JSON");
  }
  if (FlowId.empty()) return Fail("no target flow specified");
  if (!Ctx.EngineCtx.RunSubFlow) return Fail("no subflow facility");

  nodespec::TSubFlowResult result = Ctx.EngineCtx.RunSubFlow(FlowId, *input, injectData, readData, deepTrace);
  if (result.Err) {
    Json output = input->Type == data::kTypeObject ? result.Output.GetData() : Json();
    Ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode,
                                                           Json{{"error", result.Err->message}, {"output", output}}));
    return {};
  }
  auto out = data::FromEnvelopeData(data::kOriginNode, result.Output);
  if (!out) return Fail("subflow output data is not valid JSON data");
  Ctx.OutputFn("out", *out);
  return {};
}

}  // namespace quelta::nodes::x_subflow
