/*
 * Runs a child flow once for each array element, one after another, and gathers the outputs into
 * one array. RunWithContext prepares the input through the shared subflowInput, may wrap a
 * non-array value, and then either loops or makes a single call. A failed child run is emitted on
 * "error", or skipped when ignore_errors is set and the input is an array. Setup problems are
 * returned as errors. The results exist just inside the call, so nothing is emitted before the
 * loop ends.
 */
#include "pkg/nodes/x_subflow_loop/node.h"

#include <algorithm>

#include "pkg/data/constructors.h"
#include "pkg/nodes/x_subflow/common.h"

namespace quelta::nodes::x_subflow_loop {
namespace {

// Used for the error items. The collected results go through FromJsonInterface instead, where a
// failed conversion can be handled.
void Emit(const nodespec::TNodeRunContext& ctx, const std::string& port, const Json& value) {
  ctx.OutputFn(port, data::FromJsonInterfaceMustParse(data::kOriginNode, value));
}

}  // namespace

// A configuration without a limit gets the maximum. Check and run share this function so that both
// see the same default.
int64_t EffectiveLimit(const nodespec::TNodeConfig& config) { return config.GetIntField("limit", kMaxItems); }

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  // Errors about the target and input_json come before the one about the limit.
  if (auto ok = x_subflow::checkTargetAndInput(config); !ok) return ok;
  int64_t limit = EffectiveLimit(config);
  // Both ends are allowed: 1 and kMaxItems pass, 0 and kMaxItems + 1 do not.
  if (limit < 1 || limit > kMaxItems) return Fail("limit items should be between 1 and 10000");
  return {};
}

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = x_subflow::subflowNodeSpec(
      "subflow_loop", "Subflow Loop", "Process array elements with another flow",
      "When node input data is an array, the target flow is executed for every input array element as it's input "
      "data.",
      "If enabled, the flow editor's run output will include the internal inputs/outputs of the subflow, for "
      "easier testing, but otherwise has no effect on flow or subflow execution.");
  spec.AddField(nodespec::NewBoolField("auto_convert")
                    .SetName("Auto-convert input")
                    .SetDescription("If enabled, non-array input data is automatically converted into an array, "
                                    "such that true becomes [ true ]. Otherwise, non-array inputs are passed as-is "
                                    "to the target flow.")
                    .SetDefault(false)
                    .SetOrder(5));
  // No default is set in the spec. When the field is absent, EffectiveLimit supplies the value.
  spec.AddField(nodespec::NewIntField("limit")
                    .SetName("Limit items")
                    .SetDescription("If specified as 5, up to the first 5 input array elements are processed, in "
                                    "the input order. Additional input array elements are ignored, and effectively "
                                    "discarded.")
                    .SetOrder(5));
  spec.AddField(nodespec::NewBoolField("ignore_errors")
                    .SetName("Ignore errors")
                    .SetDescription("If enabled, errors encountered while processing an array item with the target "
                                    "flow are ignored. This guarantees that node output is an array, which could be "
                                    "an empty array when every input element results in an error. This setting has "
                                    "no effect when input data is not an array.")
                    .SetDefault(false)
                    .SetOrder(10));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  FlowId = Ctx.Config.GetStringField("flowId", "");
  bool autoConvert = Ctx.Config.GetBoolField("auto_convert", false);
  bool ignoreErrors = Ctx.Config.GetBoolField("ignore_errors", false);
  bool deepTrace = Ctx.Config.GetBoolField("deep_trace", false);
  std::string inputJson = Ctx.Config.GetStringField("input_json", "");
  // Expressions are substituted after the check, so the bound holds here too.
  int64_t limit = std::min(EffectiveLimit(Ctx.Config), kMaxItems);

  auto given = x_subflow::subflowInput(std::move(inputJson), Ctx.InputEnv);
  if (!given) return std::unexpected(given.error());
  data::Envelope input = std::move(*given);
  // An array is left as it is, so [1] does not become [[1]]. A converted value takes the loop
  // below, which means that its result is also an array: true is run as one element and gives a
  // one-element array.
  if (autoConvert && input.Type != data::kTypeArray) {
    auto wrapped = data::FromJsonInterface(data::kOriginNode, Json::array({input.GetData()}));
    if (!wrapped) return Fail("failed to convert non-array input to array input");
    input = std::move(*wrapped);
  }
  if (FlowId.empty()) return Fail("no target flow specified");
  if (!Ctx.EngineCtx.RunSubFlow) return Fail("no subflow facility");

  // Single run for input that is not an array. The child's output is emitted as it is, not inside
  // an array, and ignoreErrors has no effect. The two false arguments turn off data store
  // injection and reading back, as they do in the loop.
  if (input.Type != data::kTypeArray) {
    nodespec::TSubFlowResult r = Ctx.EngineCtx.RunSubFlow(FlowId, input, false, false, deepTrace);
    // Converted before the error is looked at, because both outcomes emit this data. Output
    // without a JSON form thus fails the node even when the child also reported an error.
    auto out = data::FromEnvelopeData(data::kOriginNode, r.Output);
    if (!out) return Fail("subflow output data is not valid JSON data");
    if (r.Err) {
      Emit(Ctx, "error", Json{{"error", r.Err->message}, {"output", out->GetData()}});
      return {};
    }
    Ctx.OutputFn("out", std::move(*out));
    return {};
  }

  // A reference into input, which must stay alive and unchanged until the loop has finished.
  const Json& items = input.GetData();
  if (!items.is_array()) return Fail("failed to process input array items");
  Json results = Json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    // i + 1 is the number of the element about to run. With a limit of 2, i = 0 and i = 1 pass and
    // i = 2 stops. A limit of 0 or less stops at once and gives an empty array.
    if (static_cast<int64_t>(i) + 1 > limit) break;
    auto item = data::FromJsonInterface(data::kOriginNode, items[i]);
    if (!item) {
      // A skipped element leaves no gap or null behind. If the second of three fails, the output
      // has two entries, so positions no longer match the input.
      if (ignoreErrors) continue;
      return Fail("unable to convert input item #" + std::to_string(i) + " for subflow input");
    }
    nodespec::TSubFlowResult r = Ctx.EngineCtx.RunSubFlow(FlowId, *item, false, false, deepTrace);
    // Without ignoreErrors the first failure ends the node. Results gathered so far are dropped,
    // later elements are not run, and the error item carries the failing element with the child's
    // output.
    if (r.Err) {
      if (ignoreErrors) continue;
      Emit(Ctx, "error",
           Json{{"error", "error processing input item #" + std::to_string(i) + ": " + r.Err->message},
                {"input", items[i]},
                {"outputSub", r.Output.GetData()}});
      return {};
    }
    results.push_back(r.Output.GetData());
  }
  auto out = data::FromJsonInterface(data::kOriginNode, std::move(results));
  // A failed conversion at this point is emitted as an item, whatever ignoreErrors says, and the
  // node still returns success.
  if (!out) {
    Emit(Ctx, "error", Json{{"error", "unable to convert output data to JSON: " + out.error().message}});
    return {};
  }
  Ctx.OutputFn("out", std::move(*out));
  return {};
}

}  // namespace quelta::nodes::x_subflow_loop
