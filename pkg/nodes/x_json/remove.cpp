/*
 * Deletes the configured paths one after another from a single working value and emits what
 * remains. Input that is no object, or an empty path list, is forwarded before that value is taken
 * from the context.
 */
#include "pkg/nodes/x_json/remove.h"

#include "pkg/data/constructors.h"
#include "pkg/nodes/x_json/common.h"
#include "pkg/utils/json_path.h"

namespace quelta::nodes::x_json {

Result<void> NodeJsonRemove::CheckConfig(const nodespec::TNodeConfig& config) const {
  std::vector<std::string> paths = config.GetStringArrayField("paths", {});
  for (size_t i = 0; i < paths.size(); ++i) {
    // Entries that are not text are already gone from the list, so they don't count: [3, ""]
    // reports path 1.
    if (paths[i].empty()) return Fail("path " + std::to_string(i + 1) + " cannot be empty");
  }
  return {};
}

nodespec::NodeSpec NodeJsonRemove::Spec() const {
  nodespec::NodeSpec spec = jsonNodeSpec("json_remove", "JSON Remove", "Remove paths from a JSON object");
  spec.AddField(nodespec::NewStringField("paths")
                    .SetValueType(std::string(nodespec::kValueTypeString), std::string(nodespec::kStructureArray))
                    .SetName("Paths")
                    .SetDescription("Paths to remove. Separate nested paths with periods, like 'key.subkey'. "
                                    "Escape literal periods with a backslash.")
                    .SetDefault("")
                    .SetOrder(0));
  // Declared because the run may edit the input value itself, through TakeData below.
  spec.SetChangesInputInPlace(true);
  return spec;
}

Result<void> NodeJsonRemove::RunWithContext(nodespec::TNodeRunContext ctx) {
  if (!isObjectInput(ctx)) return forwardInput(ctx);
  std::vector<std::string> paths = ctx.Config.GetStringArrayField("paths", {});
  // Must come before TakeData, since forwardInput still reads the data from the context.
  if (paths.empty()) return forwardInput(ctx);
  // The input value itself when nothing else holds it, else a copy.
  Json result = data::TakeData(ctx.InputEnv);
  // Each path applies to the result of the previous one: "l.0" twice turns [1,2,3] into [3].
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // A path that is merely absent is no failure, but a malformed one such as "b..c" is. Deletions
    // made so far are then not emitted.
    if (!utils::DeleteJsonPath(result, path)) return sendOutputError("failed to remove path '" + path + "'", ctx);
  }
  auto env = data::FromJsonInterface(data::kOriginNode, std::move(result));
  if (!env) return sendOutputError("unable to generate valid JSON output data", ctx);
  ctx.OutputFn("out", std::move(*env));
  return {};
}

}  // namespace quelta::nodes::x_json
