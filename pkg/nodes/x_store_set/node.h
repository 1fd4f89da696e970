#pragma once
// Node type "kv_set": adds or replaces one key-value item through the
// StoreSet facility.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_store_set {

// One execution of a "kv_set" node. A new instance per execution.
class NodeStoreSet : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string Key, Prefix, Ttl, InputJson, DataKeyOk, DataKeyValue;
  bool Persist = true, InputNode = false, EmitKey = false, EmitPrefix = false;

  // Prefix, key, data_key_value, data_key_ok, ttl, value source, input_json.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok": true, "value"} on "out"; a bad configuration, key or input, or a
  // failed write, gives {"ok": false, "value": null, "error"} on "error".
  // Fails only without the StoreSet facility.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_store_set
