/*
 * Copies one input to two output ports, keeping nothing in the node itself, so a shared instance
 * can serve several runs.
 */
#include "pkg/nodes/hl_branch/node.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::hl_branch {

Result<void> Node::CheckConfig(const nodespec::TNodeConfig&) const { return {}; }

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("branch", "0", "Split", "Split input");
  // Graph is the only mode set here, and caching is not asked for, as no state has to survive a
  // run.
  spec.IsModeGraph();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output 1", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out2").SetName("Output 2", ""));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  // Each port gets an envelope of its own (own id), as every node output is new.
  const Json& input = ctx.InputEnv.GetData();
  // The input reference points into the by-value context, which outlives both calls.
  ctx.OutputFn("out", data::FromJsonInterfaceMustParse(data::kOriginNode, input));
  ctx.OutputFn("out2", data::FromJsonInterfaceMustParse(data::kOriginNode, input));
  return {};
}

}  // namespace quelta::nodes::hl_branch
