#pragma once
// Node type "http" (HTTP Client): one outgoing HTTP request per execution; the
// answer becomes a result record that an optional post-request script may
// rewrite before it is emitted on "out" or "error".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/nodes/x_http/exchange.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_http {

// Bounds of the whole exchange and the fallback for a missing or malformed
// `timeout_ms`.
inline constexpr int64_t kMinTimeoutMs = 1000;
inline constexpr int64_t kMaxTimeoutMs = 20000;
inline constexpr int64_t kDefaultTimeoutMs = 10000;

// One execution of an "http" node. A new instance per execution (it keeps the
// configuration it read); not shared between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string Url;
  std::string Method;
  int64_t TimeoutMs = kDefaultTimeoutMs;
  bool sendInputData = false;
  bool emitRequestUri = false;
  bool emitResponseBody = true;
  bool emitResponseHeaders = false;
  bool allowInsecureCertificates = false;
  std::string basicAuthUsername;
  std::string basicAuthPassword;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Query;
  std::map<std::string, std::string> formData;
  std::vector<int64_t> SuccessStatus;
  std::string Body;
  std::string jsAfter;
  bool hasRequestBody = false;
  std::string CustomContentType;

  // The first failed validation rule's message, in rule order.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Reads the configuration and runs the request. Exchange and body problems
  // are reported inside the emitted record; an error return (a body source the
  // request cannot carry, a failed post-request script) emits nothing.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;

 private:
  Result<void> Run();
  // Puts the chosen body on `request`; `contentTypeGiven` says whether
  // `headers` named a Content-Type.
  Result<void> addRequestBody(Request& request, bool contentTypeGiven);
  // Runs the post-request script when there is one, chooses the port and emits.
  Result<void> PostProcessOutput(Json result);
};

// `timeout_ms` as validation reads it: a number truncated toward zero, any
// other value (or none) 10000.
int64_t ConfiguredTimeoutMs(const nodespec::TNodeConfig& config);

}  // namespace quelta::nodes::x_http
