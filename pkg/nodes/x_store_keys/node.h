#pragma once
// Node type "kv_keys": lists the keys of a prefix through the StoreKeys
// facility.

#include <cstdint>

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_store_keys {

// One execution of a "kv_keys" node. A new instance per execution.
class NodeStoreList : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string Prefix, ReadMode, DataKeyOk;
  int64_t Limit = 1000;
  bool KeysOnly = false, Persist = false, NoCache = false;

  // Prefix, data_key_ok, read mode, then limit (1 to 1000).
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok": true, "keys"} (or the list alone with keys_only) on "out"; a failed
  // listing gives {"ok": false, "keys": [], "error"} (or []) on "error". Fails
  // for a bad configuration or without the StoreKeys facility.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_store_keys
