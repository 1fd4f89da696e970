#pragma once
// Node type "event": raises a user event of a configured type, with data from
// configured JSON or from the node input, through the CreateEvent facility.

#include <string>
#include <string_view>

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_event {

// The event data that an "input_json" text gives: an empty object for the
// empty text, else the parsed object. Fails with "unable to parse input JSON:
// <reader's error>" or "input JSON must be an object".
Result<Json::object_t> checkInputJson(std::string_view text);

// One execution of an "event" node. A new instance per execution; not shared
// between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string EventType;
  bool Persistent = true;
  bool IncludeNodeInput = false;
  std::string InputJson;
  std::string Retention;

  // No error for a valid type, object input JSON and a retention from 15
  // minutes to 365 days; else the first rule broken.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Raises the event and emits {"ok": true, "error": null, "event": ...} on
  // "out"; bad input or a facility failure is emitted as {"ok": false,
  // "error": text} on "error". Fails only with "invalid retention period: ...".
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_event
