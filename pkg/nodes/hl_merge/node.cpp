/*
 * Joins two inputs that arrive in separate calls. Each call stores its delivery in the instance by
 * port, and a call that finds both ports filled builds the merged object and emits it. This works
 * only if the same instance receives all deliveries of a run.
 */
#include "pkg/nodes/hl_merge/node.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::hl_merge {

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("merge", "0", "Merge", "Merge two inputs");
  spec.IsModeGraph();
  // Without the cached instance each delivery would meet cleared flags, and the node would never
  // emit.
  spec.SetCache(true);
  spec.AddField(nodespec::NewStringField("key_in1")
                    .SetName("Input 1 key")
                    .SetDescription("Key under which first input's data is emitted")
                    .SetRequired(true)
                    .SetDefault("input1"));
  spec.AddField(nodespec::NewStringField("key_in2")
                    .SetName("Input 2 key")
                    .SetDescription("Key under which second input's data is emitted")
                    .SetRequired(true)
                    .SetDefault("input2"));
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input 1", ""));
  spec.AddAttachment(nodespec::NewInputAttachment("in2").SetName("Input 2", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", ""));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  // The default stands in for an absent or non-text key, so only an explicit empty text is
  // refused.
  if (config.GetStringField("key_in1", "input1").empty()) return Fail("input 1 key requires a value");
  if (config.GetStringField("key_in2", "input2").empty()) return Fail("input 2 key requires a value");
  return {};
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  input1Key = Ctx.Config.GetStringField("key_in1", "input1");
  input2Key = Ctx.Config.GetStringField("key_in2", "input2");
  // A delivery on another port is not stored, yet it still reaches the check below and emits again
  // if both ports are already filled.
  if (Ctx.InputKey == "in") {
    hasInput1Data = true;
    Input1Data = Ctx.InputEnv;
  } else if (Ctx.InputKey == "in2") {
    hasInput2Data = true;
    Input2Data = Ctx.InputEnv;
  }
  // Flags, not the data, tell whether a port was fed, so null counts as input. They are never
  // cleared: after 1 on "in" and 2 on "in2", a 3 on "in" emits 3 with 2.
  if (!hasInput1Data || !hasInput2Data) return {};
  // Assigned in this order so that equal keys hold the second input's data.
  Json merged = Json::object();
  merged[input1Key] = Input1Data.GetData();
  merged[input2Key] = Input2Data.GetData();
  Ctx.OutputFn("out", data::FromJsonInterfaceMustParse(data::kOriginNode, std::move(merged)));
  return {};
}

}  // namespace quelta::nodes::hl_merge
