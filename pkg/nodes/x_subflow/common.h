#pragma once
// What the two subflow node types ("subflow" and "subflow_loop") share: the
// spec's identity, attachment points and common fields, the configuration
// check of the target and input_json, and the subflow input envelope.

#include <string>

#include "pkg/data/data.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::x_subflow {

// The NodeSpec of a subflow type: identity, all modes, "in", "out", "error", and
// the fields flowId, deep_trace and input_json with the given descriptions
// (the types word them differently). Each type adds its own fields.
nodespec::NodeSpec subflowNodeSpec(std::string type, std::string name, std::string description,
                                   std::string flowIdDescription, std::string deepTraceDescription);

// "no target flow specified", then "Input JSON contains invalid JSON".
Result<void> checkTargetAndInput(const nodespec::TNodeConfig& config);

// The envelope a subflow run gets: input_json parsed when it is not empty
// (failing with "unable to parse input_json: <error>"), else the node input's
// data (failing with "node input data could not be serialized to JSON").
Result<data::Envelope> subflowInput(std::string inputJson, const data::Envelope& nodeInput);

}  // namespace quelta::nodes::x_subflow
