/*
 * Evaluates the configured code as a condition and forwards the input to "true" or "false", or an
 * error text to "error". RunWithContext copies the settings into members, then runInternal binds
 * the stores and input values to a script engine and runs Code. Its result has three outcomes,
 * holds, does not hold and failed, and the three flags decide whether the last two emit anything.
 * Evaluation failures are never returned to the caller.
 */
#include "pkg/nodes/x_javascript_condition/node.h"

#include "pkg/data/constructors.h"
#include "pkg/jsvm/script_context.h"

namespace quelta::nodes::x_javascript_condition {

Result<void> Node::CheckConfig(const nodespec::TNodeConfig&) const { return {}; }

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("javascript-condition", "0", "JS condition",
                                                     "Evaluate conditions with javascript");
  spec.IsModeTask();
  spec.IsModeGraph();
  spec.SetReadsMeta(true);  // $meta
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("true").SetName("True", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("false").SetName("False", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", ""));
  // RunWithContext falls back to the same kDefaultCode when the field is absent, so both places
  // have to stay in step.
  spec.AddField(nodespec::NewJavascriptField("code")
                    .SetName("code")
                    .SetDescription("Javascript code to evaluate")
                    .SetRequired(true)
                    .SetDefault(kDefaultCode)
                    .SetOrder(0));
  spec.AddField(nodespec::NewBoolField("enableFalse")
                    .SetName("Enable false output")
                    .SetDescription("On non-successful evaluation, emit input data on the false output.")
                    .SetDefault(false)
                    .SetOrder(10));
  spec.AddField(nodespec::NewBoolField("enableError")
                    .SetName("Enable error output")
                    .SetDescription("Evaluation errors are emitted on the error output. Has no effect when "
                                    "errors are treated as false.")
                    .SetDefault(false)
                    .SetOrder(20));
  spec.AddField(nodespec::NewBoolField("errorIsFalse")
                    .SetName("Treat errors as false")
                    .SetDescription("On evaluation errors, emit input data on the false output. Has no effect "
                                    "when the false output is disabled.")
                    .SetDefault(false)
                    .SetOrder(30));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  config = Ctx.Config;
  EnableError = config.GetBoolField("enableError", false);
  EnableFalse = config.GetBoolField("enableFalse", false);
  ErrorIsFalse = config.GetBoolField("errorIsFalse", false);
  Code = config.GetStringField("code", kDefaultCode);

  Json input = Ctx.InputEnv.GetData();
  // The input as the script left it. A value the script could place there has
  // a JSON form (the script side refuses the others), but a failure is still
  // reported rather than trusted away.
  auto forward = [&](const std::string& port) {
    auto env = data::FromJsonInterface(data::kOriginNode, input);
    if (!env) {
      Ctx.OutputFn("error", data::FromJsonInterfaceMustParse(
                                data::kOriginNode,
                                Json{{"error", "node failed to prepare output data: " + env.error().message}}));
      return;
    }
    Ctx.OutputFn(port, std::move(*env));
  };
  // Empty code goes straight to "false" without starting an engine and before enableFalse is
  // looked at.
  if (Code.empty()) {
    forward("false");
    return {};
  }
  auto holds = runInternal(input);
  // The outer test asks whether the evaluation worked, the inner one whether the condition held.
  // With all flags at their default of false, a condition that does not hold and a failure both
  // end without any output.
  if (holds) {
    if (*holds) {
      forward("true");
    } else if (EnableFalse) {
      forward("false");
    }
  } else if (ErrorIsFalse) {
    // errorIsFalse takes precedence over enableError: with errorIsFalse and enableError on but
    // enableFalse off, a failure emits nothing.
    if (EnableFalse) forward("false");
  } else if (EnableError) {
    Ctx.OutputFn("error",
                 data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"error", holds.error().message}}));
  }
  return {};
}

Result<bool> Node::runInternal(Json& input) {
  auto vm = jsvm::GetVm();
  if (!vm) return Fail("[nodeError] " + vm.error().message);
  const nodespec::TEngineContext& e = Ctx.EngineCtx;
  Json inMeta = Ctx.InputEnv.GetStoreValue();
  // $out starts as a copy of the input and is dropped when this method returns; only input is
  // forwarded, so changes to $out do not reach the output.
  Json out = input;
  for (auto [name, store] : {std::pair{"$meta", e.StoreMeta.get()}, {"$vars", e.StoreVars.get()},
                             {"$data", e.StoreData.get()}, {"$brand", e.StoreBrand.get()}}) {
    // A store the engine context lacks is skipped and its name is not bound here.
    if (!store) continue;
    if (auto ok = jsvm::vmSetStore(*vm, name, *store); !ok) return std::unexpected(ok.error());
  }
  for (auto [name, value] : {std::pair{"$in", &input}, {"$inmeta", &inMeta}, {"$out", &out}}) {
    if (auto ok = jsvm::vmSet(*vm, name, *value); !ok) return std::unexpected(ok.error());
  }
  if (e.StoreWeb) {
    if (auto ok = jsvm::vmSetStore(*vm, "$web", *e.StoreWeb); !ok) return std::unexpected(ok.error());
  }
  auto run = vm->Run(Code, jsvm::kScriptTimeLimit);
  if (!run) {
    // A timeout is told apart first, so it gets a fixed text in place of the engine's message.
    if (run.error().Interrupted) return Fail("[codeError] execution time limit exceeded");
    std::string message = run.error().Message;
    if (auto at = message.find("<eval>:"); at != std::string::npos) message.replace(at, 7, "line ");
    return Fail("[codeError] " + message);
  }
  // The answer is taken from the completion value, that of the script's last statement; a promise
  // there counts as not true, whatever it settles to.
  return vm->CompletionIsTrue();
}

}  // namespace quelta::nodes::x_javascript_condition
