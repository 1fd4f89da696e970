/*
 * Wraps a node's output object in an envelope and emits it, on "error" instead of the asked port
 * when the object cannot be encoded.
 */
#include "pkg/nodespec/send_output.h"

#include "pkg/data/constructors.h"

namespace quelta::nodespec {

Result<void> SendOutput(const TNodeRunContext& ctx, const std::string& port, Json object) {
  Result<data::Envelope> env = data::FromJsonInterface(data::kOriginNode, std::move(object));
  if (!env) {
    Json failed = {{"ok", false}, {"error", "failed to serialize output data to JSON"}};
    // The replacement holds just a boolean and a fixed text, so it has a JSON form and the
    // must-parse variant suits it.
    ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, failed));
    return {};
  }
  ctx.OutputFn(port, std::move(*env));
  return {};
}

}  // namespace quelta::nodespec
