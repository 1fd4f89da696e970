#pragma once
// Node type "kv_get": reads one key-value item through the StoreGet facility.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_store_get {

// One execution of a "kv_get" node. A new instance per execution.
class NodeStoreGet : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string Key, Prefix, ReadMode, DefaultJson, DataKeyOk, DataKeyValue;
  bool EmitKey = false, EmitPrefix = false, Persist = false, NoCache = false;

  // Prefix, data_key_ok, data_key_value, read mode, then default_json (size,
  // then validity).
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok", "value"} on "out" (found or not), or with "error" on "error" for a
  // bad key or a failed lookup. Fails for a bad configuration or without the
  // StoreGet facility.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_store_get
