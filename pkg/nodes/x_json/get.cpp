#include "pkg/nodes/x_json/get.h"

#include "pkg/data/constructors.h"
#include "pkg/nodes/x_json/common.h"
#include "pkg/utils/json_path.h"

namespace quelta::nodes::x_json {

Result<void> NodeJsonGet::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (config.GetStringField("path", "").empty()) return Fail("path required");
  return {};
}

nodespec::NodeSpec NodeJsonGet::Spec() const {
  nodespec::NodeSpec spec = jsonNodeSpec("json_get", "JSON Get", "Fetch a value from a JSON object at a given path");
  spec.AddField(pathField("Get"));
  spec.AddField(jsonTextField("default", "Default value"));
  return spec;
}

// The value found is moved out of the input when nothing else holds the input's
// data (the engine hands a routed envelope's data over to the node), else copied.
Result<void> NodeJsonGet::RunWithContext(nodespec::TNodeRunContext ctx) {
  if (!isObjectInput(ctx)) return forwardInput(ctx);
  std::string path = ctx.Config.GetStringField("path", "");
  std::string defaultText = ctx.Config.GetStringField("default", "");
  Json fallback;  // null without a default
  if (!defaultText.empty()) {
    auto parsed = utils::ReadJson(defaultText);
    if (!parsed) return Fail("default is not valid JSON");
    fallback = std::move(*parsed);
  }
  const Json* found = utils::GetJsonPath(ctx.InputEnv.GetData(), path);
  if (!found || found->is_null()) {
    auto env = data::FromJsonInterface(data::kOriginNode, std::move(fallback));
    if (!env) return sendOutputError("cannot serialize default value to JSON", ctx);
    ctx.OutputFn("out", std::move(*env));
    return {};
  }
  if (ctx.InputEnv.Data.use_count() != 1) {
    auto env = data::FromJsonInterface(data::kOriginNode, *found);
    if (!env) return forwardInput(ctx);
    ctx.OutputFn("out", std::move(*env));
    return {};
  }
  Json input = data::TakeData(ctx.InputEnv);
  Json& place = const_cast<Json&>(*utils::GetJsonPath(input, path));  // `input` is this node's own
  auto env = data::FromJsonInterface(data::kOriginNode, std::move(place));
  if (!env) {
    // The value stays where it was (a failed envelope leaves it in place): the
    // input is forwarded whole.
    ctx.InputEnv.Data = data::NewData(std::move(input));
    return forwardInput(ctx);
  }
  ctx.OutputFn("out", std::move(*env));
  return {};
}

}  // namespace quelta::nodes::x_json
