/*
 * Builds the parts of a spec that both subflow nodes need, checks their common configuration and
 * prepares the envelope handed to the child flow. A node's CheckConfig calls checkTargetAndInput,
 * and its run later calls subflowInput before RunSubFlow. Both treat an empty input_json as "use
 * the node input". No state is kept between the calls.
 */
#include "pkg/nodes/x_subflow/common.h"

#include "pkg/data/constructors.h"

namespace quelta::nodes::x_subflow {

// The strings are taken by value and moved into the spec. The caller adds its own fields to the
// returned spec. The orders 0, 20 and 80 used here leave gaps, so a field with order 5 sorts
// between the flow and deep_trace.
nodespec::NodeSpec subflowNodeSpec(std::string type, std::string name, std::string description,
                                   std::string flowIdDescription, std::string deepTraceDescription) {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec(std::move(type), "0", std::move(name), std::move(description));
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", "Default error"));
  spec.AddField(nodespec::NewStringField("flowId")
                    .SetName("Flow")
                    .SetUiType(std::string(nodespec::kUiSubflow))
                    .SetDescription(std::move(flowIdDescription))
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0));
  spec.AddField(nodespec::NewBoolField("deep_trace")
                    .SetName("Deep trace")
                    .SetDescription(std::move(deepTraceDescription))
                    .SetDefault(false)
                    .SetOrder(20));
  spec.AddField(nodespec::NewStringField("input_json")
                    .SetName("Input JSON")
                    .SetUiType(std::string(nodespec::kUiJson))
                    .SetDescription("Input data to subflow. If provided, it must contain parse-able JSON, and will "
                                    "override flow or node input configuration")
                    .SetDefault("")
                    .SetOrder(80)
                    .EnableExpressions());
  return spec;
}

// The target is checked first, so a configuration with both faults reports the missing flow. Any
// valid JSON passes, including a bare string such as "x" in quotes, since the input need not be an
// object.
Result<void> checkTargetAndInput(const nodespec::TNodeConfig& config) {
  if (config.GetStringField("flowId", "").empty()) return Fail("no target flow specified");
  std::string inputJson = config.GetStringField("input_json", "");
  if (!inputJson.empty() && !utils::ReadJson(inputJson)) return Fail("Input JSON contains invalid JSON");
  return {};
}

// Both branches give an envelope of node origin, whatever the origin of nodeInput was.
Result<data::Envelope> subflowInput(std::string inputJson, const data::Envelope& nodeInput) {
  // A configured text replaces the node input entirely.
  if (!inputJson.empty()) {
    // Parsed again although the check did so, because input_json allows expressions and these are
    // substituted after the check. The text seen here can therefore differ from the one that
    // passed.
    auto parsed = data::FromJsonBytes(data::kOriginNode, std::move(inputJson));
    if (!parsed) return Fail("unable to parse input_json: " + parsed.error().message);
    return parsed;
  }
  // Input envelopes always have a JSON form; should one not, the node fails
  // rather than the program.
  auto wrapped = data::FromEnvelopeData(data::kOriginNode, nodeInput);
  if (!wrapped) return Fail("node input data could not be serialized to JSON");
  return wrapped;
}

}  // namespace quelta::nodes::x_subflow
