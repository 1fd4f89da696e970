#pragma once
// Node type "kv_rm": removes one key-value item through the StoreRemove
// facility.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_store_rm {

// One execution of a "kv_rm" node. A new instance per execution.
class NodeStoreRm : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string Key, Prefix, DataKeyOk;
  bool EmitKey = false, EmitPrefix = false;

  // Prefix, then data_key_ok.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok": true} on "out" (also for a key that never existed); a bad key or a
  // failed removal gives {"ok": false, "error"} on "error". Fails for a bad
  // configuration or without the StoreRemove facility.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_store_rm
