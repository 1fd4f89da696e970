#pragma once
// Node type "password_hash": turns a plaintext from the configuration into a
// bcrypt hash of cost 14.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_auth {

// One execution of a "password_hash" node. A new instance per execution.
class NodePasswordHash : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Plaintext, algorithm, then the two data-store key names.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok": true} (with "hash" and "plaintext" as the output flags ask) on
  // "out", after writing the data-store keys; an empty plaintext, one over 72
  // bytes (never truncated), another algorithm or a failed hashing gives
  // {"ok": false, "error"} on "error" and writes nothing. Returns no error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_auth
