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

Result<void> NodeJsonGet::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  if (!isObjectInput(Ctx)) return forwardInput(Ctx);
  std::string path = Ctx.Config.GetStringField("path", "");
  std::string defaultText = Ctx.Config.GetStringField("default", "");
  Json fallback;  // null without a default
  if (!defaultText.empty()) {
    auto parsed = utils::ReadJson(defaultText);
    if (!parsed) return Fail("default is not valid JSON");
    fallback = std::move(*parsed);
  }
  const Json* found = utils::GetJsonPath(Ctx.InputEnv.GetData(), path);
  if (!found || found->is_null()) {
    auto env = data::FromJsonInterface(data::kOriginNode, std::move(fallback));
    if (!env) return sendOutputError("cannot serialize default value to JSON", Ctx);
    Ctx.OutputFn("out", *env);
    return {};
  }
  auto env = data::FromJsonInterface(data::kOriginNode, *found);
  if (!env) return forwardInput(Ctx);
  Ctx.OutputFn("out", *env);
  return {};
}

}  // namespace quelta::nodes::x_json
