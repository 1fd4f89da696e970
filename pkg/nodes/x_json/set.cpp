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
  spec.SetChangesInputInPlace(true);
  return spec;
}

// Works on the input value itself when nothing else holds it (else on one
// copy): the path is written into it in place. When the input's size is that
// of its data's text, the output's size follows from what the change replaced
// and added, and its text is written only if somebody reads it; otherwise the
// result is written once to learn both.
Result<void> NodeJsonSet::RunWithContext(nodespec::TNodeRunContext ctx) {
  if (!isObjectInput(ctx)) return forwardInput(ctx);
  std::string path = ctx.Config.GetStringField("path", "");
  auto value = utils::ReadJson(ctx.Config.GetStringField("value", ""));
  if (!value) return Fail("value is not valid JSON");
  const bool sized = ctx.InputEnv.ByteSizeOfData;
  const int64_t size = ctx.InputEnv.ByteSize;
  Json result = data::TakeData(ctx.InputEnv);
  // A refused path, or a value nested too deep at its place, leaves `result`
  // unchanged: the input is forwarded.
  bool plain = true;
  auto grown = utils::SetJsonPathMeasured(result, path, std::move(*value), plain);
  if (sized && plain) {
    ctx.OutputFn("out", data::FromMeasuredValue(data::kOriginNode, std::move(result), size + grown.value_or(0)));
    return {};
  }
  auto env = data::FromJsonInterface(data::kOriginNode, std::move(result));
  if (!env) return sendOutputError("input data cannot be serialized as JSON data", ctx);
  ctx.OutputFn("out", std::move(*env));
  return {};
}

}  // namespace quelta::nodes::x_json
