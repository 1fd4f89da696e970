#pragma once
// What the three JSON path node types share.

#include <string>

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_json {

// Emits {"error": text} on "error" through the context's output function and
// returns no error; the caller returns straight after.
Result<void> sendOutputError(const std::string& text, const nodespec::TNodeRunContext& ctx);

// The NodeSpec every JSON type starts from: the identity, all modes, "in" and "out".
nodespec::NodeSpec jsonNodeSpec(std::string type, std::string name, std::string description);

// The "path" field: "<verb> the value at this path. ..." (verb "Get", "Set",
// "Remove"); not required, default "", order 0, no expressions.
nodespec::TField pathField(const std::string& verb);

// A required field holding JSON text ("Valid JSON is required"), edited as
// JSON, default "", order 30, with expressions.
nodespec::TField jsonTextField(std::string key, std::string name);

// Emits the forwarded input (a new envelope of the input data) on "out", or,
// when the input data has no JSON form, the error "input data cannot be
// serialized as JSON data". Returns no error. The nodes forward input that is
// no object and input they leave unchanged; they make the forwarded envelope
// only then, not on every execution.
Result<void> forwardInput(const nodespec::TNodeRunContext& ctx);

// Whether the input's data is a JSON object (the only input the nodes change).
inline bool isObjectInput(const nodespec::TNodeRunContext& ctx) {
  return ctx.InputEnv.Type == data::kTypeObject && ctx.InputEnv.GetData().is_object();
}

}  // namespace quelta::nodes::x_json
