#pragma once
// Node type "password_compare": checks a plaintext against a bcrypt hash, both
// from the configuration.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_auth {

// The highest bcrypt cost a compare computes (2^16 rounds, some seconds).
inline constexpr int kMaxCompareCost = 16;

// One execution of a "password_compare" node. A new instance per execution.
class NodePasswordCompare : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Plaintext, hash, algorithm, then the data-store key name.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"match"} on "out" whether or not the plaintext matched (a hash that is not
  // bcrypt never matches); "warning" for a hash over 60 bytes. An empty
  // plaintext or hash or another algorithm gives {"match": false, "error"} on
  // "error". Returns no error.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_auth
