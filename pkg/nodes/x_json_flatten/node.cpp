/*
 * Flattens a nested JSON object into a single level of joined keys and sends the result on "out".
 * CheckConfig limits the separator and the prefix, and RunWithContext reads the same two fields
 * again when it calls FlattenJson. The separator goes through one helper in both places, so an
 * empty setting means a period for the check as well as for the run. Input that is not an object
 * skips the flattening, and a failed conversion becomes a message on "error" while the run still
 * returns success.
 */
#include "pkg/nodes/x_json_flatten/node.h"

#include "pkg/data/constructors.h"
#include "pkg/utils/json_flatten.h"

namespace quelta::nodes::x_json_flatten {
namespace {

std::string Separator(const nodespec::TNodeConfig& config) {
  std::string s = config.GetStringField("separator", "");
  // A missing field and one stored as an empty text both arrive here as "", so both give a period.
  return s.empty() ? "." : s;
}

void EmitError(const nodespec::TNodeRunContext& ctx, const std::string& text) {
  ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"error", text}}));
}

}  // namespace

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  std::string separator = Separator(config);
  // Length and characters are checked apart: "......" fails with 6 characters, "a" fails on the
  // character set, and a mix such as "._-/\" passes with exactly 5.
  if (separator.size() > 5 || separator.find_first_not_of("._-/\\") != std::string::npos) {
    return Fail("invalid separator value");
  }
  std::string prefix = config.GetStringField("prefix", "");
  if (prefix.size() > 30) return Fail("prefix length must not exceed 30 characters");
  if (prefix.find(' ') != std::string::npos) return Fail("prefix may not contain spaces");
  return {};
}

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec =
      nodespec::CreateNodeSpec("json_flatten", "0", "JSON Flatten", "Flattens JSON objects with nested elements");
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddField(nodespec::NewStringField("separator")
                    .SetName("Path separator")
                    .SetDescription("Use this value as the separator between property names. Default is a period. "
                                    "Supports 1 to 5 periods (.), dashes (-), underscores (_) or slashes (/ \\)")
                    .SetDefault(".")
                    .SetOrder(0));
  spec.AddField(nodespec::NewStringField("prefix")
                    .SetName("Key prefix")
                    .SetDescription("If specified, keys in the output JSON are prefixed with this value")
                    .SetDefault("")
                    .SetOrder(10));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  const Json& input = Ctx.InputEnv.GetData();
  // Both the envelope type and the JSON value must say object; an array such as [{"a":1}] goes out
  // unflattened.
  if (Ctx.InputEnv.Type != data::kTypeObject || !input.is_object()) {
    auto forwarded = data::FromEnvelopeData(data::kOriginNode, Ctx.InputEnv);
    if (!forwarded) {
      EmitError(Ctx, "flatten failed; input data cannot be formatted as JSON data");
      return {};
    }
    Ctx.OutputFn("out", std::move(*forwarded));
    return {};
  }
  Json flat = utils::FlattenJson(input, Separator(Ctx.Config), Ctx.Config.GetStringField("prefix", ""));
  auto env = data::FromJsonInterface(data::kOriginNode, std::move(flat));
  if (!env) {
    EmitError(Ctx, "flatten failed, unable to generate valid JSON output data");
    return {};
  }
  Ctx.OutputFn("out", std::move(*env));
  return {};
}

}  // namespace quelta::nodes::x_json_flatten
