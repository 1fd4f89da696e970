/*
 * Sends the input's data out again under a new envelope, with no setting to read and no check that
 * can fail.
 */
#include "pkg/nodes/hl_passthrough/node.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::hl_passthrough {

Result<void> BaseNode::CheckConfig(const nodespec::TNodeConfig&) const { return {}; }

nodespec::NodeSpec BaseNode::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("passthrough", "0", "Pass-through", "Forwards input data, as-is.");
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  return spec;
}

Result<void> BaseNode::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  // Reads the input from the member, since the parameter has been moved from. The envelope's type
  // carries over along with its data.
  Ctx.OutputFn("out", data::FromEnvelopeDataMustParse(data::kOriginNode, Ctx.InputEnv));
  return {};
}

}  // namespace quelta::nodes::hl_passthrough
