#pragma once
// Node type "jwt_create": makes a compact JSON Web Token from the registered
// claims of the configuration and custom claims (from the configuration or the
// node input), signed with HMAC or ECDSA or left unsigned.

#include <string>

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/jose.h"

namespace quelta::nodes::x_jwt_create {

// One execution of a "jwt_create" node. A new instance per execution.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Method, method and key, custom claims against node input, custom claims
  // as a JSON object, then the nbf and exp durations.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok": true, "jwt"} (with "header" and "claims" as the output flags ask)
  // on "out"; every failure gives {"ok": false, "error"} on "error". Returns
  // no error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;

  // The registered claims of the configuration at the current time: iss, sub,
  // aud, jti as texts, exp and nbf as now plus their durations and iat (unless
  // add_iat is false) as now, in whole Unix seconds. Fails with "failed to
  // parse 'exp' duration: ..." (or 'nbf').
  Result<Json> getClaims() const;

  // Emits {"ok": false, "error": message} on "error"; returns no error.
  Result<void> outputErrorEnv(const std::string& message) const;
};

// The EC private key of the first PEM block of `pem`, which must be in SEC 1
// form. Fails with "failed to parse private key" when there is no block, and
// with "failed to parse private key: <reason>" for any other form or damage.
Result<utils::jose::Key> privatKeyStringToInternal(const std::string& pem);

}  // namespace quelta::nodes::x_jwt_create
