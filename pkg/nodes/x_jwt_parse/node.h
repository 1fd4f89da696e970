#pragma once
// Node type "jwt_parse": reads a compact JSON Web Token from a member of the
// input object and decodes it ("parse") or verifies its signature and time
// claims ("verify").

#include <string>

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/jose.h"

namespace quelta::nodes::x_jwt_parse {

// One execution of a "jwt_parse" node. A new instance per execution.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Input key, mode, then a key for verification.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // The result record {"ok", "header", "claims", "mode", "verified"} on "out"
  // for a decoded (parse mode, with "warning") or verified token; a method that
  // allowed_method refuses gives the result record with "error" on "error";
  // every other failure {"ok": false, "error"} on "error". Returns no error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;

  // Emits {"ok": false, "error": message} on "error"; returns no error.
  Result<void> outputErrorEnv(const std::string& message) const;
};

// The key that verifies `token`, chosen by its "alg" alone: the secret's bytes
// for HS*, the public key (PEM) as an ECDSA, RSA or Ed25519 key for ES*, RS*
// and PS*, EdDSA. Fails with "secret is required for HMAC verification" (and
// the like for each kind when its setting is empty), with the key reader's
// reason, and with "cannot perform verification on unsigned token" for "none".
Result<utils::jose::Key> ChooseKey(const utils::jose::Token& token, const std::string& secret,
                                   const std::string& publicKey);

}  // namespace quelta::nodes::x_jwt_parse
