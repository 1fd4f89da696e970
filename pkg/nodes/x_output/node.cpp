/*
 * Picks one JSON value, either the configured text or the node's input, records it as the flow's
 * output and then emits it on "out". Configured text wins whenever it is not empty. CheckConfig
 * only parses the stored text, while RunWithContext parses the text it is given at run time and
 * returns at the first failure, before anything is emitted.
 */
#include "pkg/nodes/x_output/node.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::x_output {

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("output", "0", "Output", "Explicitly configure flow output");
  spec.IsModeTask();
  spec.IsModeGraph();
  spec.AddField(nodespec::NewJSONField("input_json")
                    .SetName("JSON")
                    .SetDescription("If provided, node input is ignored, and this JSON becomes the flow output.")
                    .SetDefault("")
                    .SetOrder(1)
                    .EnableExpressions());
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  std::string text = config.GetStringField("input_json", "");
  if (text.empty()) return {};
  if (!data::FromJsonBytes(data::kOriginNode, std::move(text))) return Fail("invalid input JSON");
  return {};
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  std::string text = Ctx.Config.GetStringField("input_json", "");
  // Kept as a flag because the next statement moves the text away, and the error message still has
  // to tell which source failed.
  const bool configured = !text.empty();
  Result<data::Envelope> env = configured ? data::FromJsonBytes(data::kOriginNode, std::move(text))
                                          : data::FromEnvelopeData(data::kOriginNode, Ctx.InputEnv);
  if (!env) {
    return Fail(configured ? "could not convert input to JSON data" : "node input contains invalid JSON data");
  }
  if (!Ctx.EngineCtx.SetFlowOutput) return Fail("engine context does not support SetFlowOutput");
  // Setting comes before emitting because the emission moves the envelope out of env; an error
  // here also leaves "out" without an emission.
  if (auto set = Ctx.EngineCtx.SetFlowOutput(*env); !set) return std::unexpected(set.error());
  Ctx.OutputFn("out", std::move(*env));
  return {};
}

}  // namespace quelta::nodes::x_output
