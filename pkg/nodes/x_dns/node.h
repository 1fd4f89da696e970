#pragma once
// Node type "dns_query": looks one record type of one name up through the
// system resolver and emits what it found.

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_dns {

// One execution of a "dns_query" node. A new instance per execution.
class NodeDns : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // Target, then record ("A" when absent), which must be one of A, TXT,
  // CNAME, NS, MX exactly.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;
  // {"ok": true, "target", "record", "result"} on "out"; a failed lookup or
  // another record type gives {"ok": false, "result": null, "error"} on
  // "error". Fails, emitting nothing, with "target is required" or "record is
  // required". The thread waits for the resolver's answer.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;
  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_dns
