/*
 * Builds the specs and fields the JSON path nodes start from, and does the emitting they have in
 * common. Both emitting helpers report success after calling the output function, so a node can
 * return their result directly. Forwarding falls back to the error emission when no envelope can
 * be made, so one emission follows either way.
 */
#include "pkg/nodes/x_json/common.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::x_json {

Result<void> sendOutputError(const std::string& text, const nodespec::TNodeRunContext& ctx) {
  ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"error", text}}));
  return {};
}

nodespec::NodeSpec jsonNodeSpec(std::string type, std::string name, std::string description) {
  // The "0" ends up in the identifier: "json_get" becomes "json_get--0".
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec(std::move(type), "0", std::move(name), std::move(description));
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  return spec;
}

nodespec::TField pathField(const std::string& verb) {
  return nodespec::NewStringField("path")
      .SetName("Path")
      .SetDescription(verb +
                      " the value at this path. Separate nested paths with periods, like 'key.subkey'. Escape "
                      "literal periods with a backslash.")
      .SetDefault("")
      .SetOrder(0);
}

nodespec::TField jsonTextField(std::string key, std::string name) {
  // Order 30 is higher than the 0 of the path field.
  return nodespec::NewStringField(std::move(key))
      .SetName(std::move(name))
      .SetUiType(std::string(nodespec::kUiJson))
      .SetDescription("Valid JSON is required")
      .SetRequired(true)
      .SetDefault("")
      .SetOrder(30)
      .EnableExpressions();
}

Result<void> forwardInput(const nodespec::TNodeRunContext& ctx) {
  // Builds a new envelope with the node as its origin; the input envelope itself is not sent on.
  auto env = data::FromEnvelopeData(data::kOriginNode, ctx.InputEnv);
  if (!env) return sendOutputError("input data cannot be serialized as JSON data", ctx);
  ctx.OutputFn("out", std::move(*env));
  return {};
}

}  // namespace quelta::nodes::x_json
