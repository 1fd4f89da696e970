#include "pkg/nodes/x_json/common.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::x_json {

Result<void> sendOutputError(const std::string& text, const nodespec::TNodeRunContext& ctx) {
  ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"error", text}}));
  return {};
}

nodespec::NodeSpec jsonNodeSpec(std::string type, std::string name, std::string description) {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec(std::move(type), "0", std::move(name), std::move(description));
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  return spec;
}

Result<void> forwardInput(const nodespec::TNodeRunContext& ctx) {
  auto env = data::FromEnvelopeData(data::kOriginNode, ctx.InputEnv);
  if (!env) return sendOutputError("input data cannot be serialized as JSON data", ctx);
  ctx.OutputFn("out", *env);
  return {};
}

}  // namespace quelta::nodes::x_json
