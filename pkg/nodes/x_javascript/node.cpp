/*
 * Runs the configured code once and turns whatever happens into exactly one emission.
 * RunWithContext first moves the context into Ctx, because runInternal takes the stores, the lock
 * and the input from there. A failing script and a result that can't be made into an envelope both
 * leave through EmitError, so the caller gets success in either case.
 */
#include "pkg/nodes/x_javascript/node.h"

#include "pkg/data/constructors.h"
#include "pkg/jsvm/script_context.h"

namespace quelta::nodes::x_javascript {
namespace {

void EmitError(const nodespec::TNodeRunContext& ctx, const std::string& text) {
  ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"error", text}}));
}

}  // namespace

Result<void> Node::CheckConfig(const nodespec::TNodeConfig&) const { return {}; }

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("javascript", "0", "JS code", "Run Javascript code");
  spec.IsModeAll();
  spec.SetReadsMeta(true);  // $meta
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", ""));
  spec.AddField(nodespec::NewJavascriptField("code")
                    .SetName("Code")
                    .SetDescription("Javascript code to execute")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  std::string code = Ctx.Config.GetStringField("code", "");
  // Without code no script is started, and the input envelope itself goes to "out".
  if (code.empty()) {
    Ctx.OutputFn("out", data::FromEnvelopeDataMustParse(data::kOriginNode, Ctx.InputEnv));
    return {};
  }
  auto out = runInternal(code);
  if (!out) {
    EmitError(Ctx, out.error().message);
    return {};
  }
  // A script can succeed and this step still fail, so it has its own error text.
  auto env = data::FromJsonInterface(data::kOriginNode, std::move(*out));
  if (!env) {
    EmitError(Ctx, "node failed to prepare output data: " + env.error().message);
    return {};
  }
  Ctx.OutputFn("out", std::move(*env));  // already a fresh envelope: no second text of a large value
  return {};
}

Result<Json> Node::runInternal(const std::string& code) {
  const nodespec::TEngineContext& e = Ctx.EngineCtx;
  // The stores are filled in by position, in the order meta, vars, data, web, brand, and stay
  // owned by the engine context held in Ctx.
  jsvm::NodeScript script{{e.StoreMeta.get(), e.StoreVars.get(), e.StoreData.get(), e.StoreWeb.get(),
                           e.StoreBrand.get()},
                          e.EngineLock, {}, Ctx.InputEnv.GetStoreValue(), Ctx.InputEnv.Data};
  return jsvm::RunNodeScript(std::move(script), code);
}

}  // namespace quelta::nodes::x_javascript
