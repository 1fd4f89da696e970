#include "pkg/nodes/x_json/set.h"

#include "pkg/data/constructors.h"
#include "pkg/nodes/x_json/common.h"
#include "pkg/utils/json_path.h"

namespace quelta::nodes::x_json {

Result<void> NodeJsonSet::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (config.GetStringField("path", "").empty()) return Fail("path required");
  if (config.GetStringField("value", "").empty()) return Fail("value required");
  return {};
}

nodespec::NodeSpec NodeJsonSet::Spec() const {
  nodespec::NodeSpec spec = jsonNodeSpec("json_set", "JSON Set", "Add a json value at a path in a JSON object");
  spec.AddField(pathField("Set"));
  spec.AddField(jsonTextField("value", "Value"));
  return spec;
}

// Works on one copy of the input value: the path is written into it in place
// and the result is wrapped once, with no text round trip of its own.
Result<void> NodeJsonSet::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  if (!isObjectInput(Ctx)) return forwardInput(Ctx);
  std::string path = Ctx.Config.GetStringField("path", "");
  auto value = utils::ReadJson(Ctx.Config.GetStringField("value", ""));
  if (!value) return Fail("value is not valid JSON");
  Json result = Ctx.InputEnv.GetData();
  if (!utils::SetJsonPath(result, path, std::move(*value))) return forwardInput(Ctx);
  auto env = data::FromJsonInterface(data::kOriginNode, std::move(result));
  if (!env) return forwardInput(Ctx);
  Ctx.OutputFn("out", *env);
  return {};
}

}  // namespace quelta::nodes::x_json
