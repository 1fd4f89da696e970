#pragma once
// Node type "schedule": asks the server for a once-off schedule trigger that
// runs a target flow later, through the CreateScheduleTrigger facility.

#include <string>
#include <string_view>

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_schedule {

// The flow input that an "input_json" text gives: an empty object for the
// empty text, else the parsed value (any JSON). Fails with "unable to parse
// input JSON: <reader's error>".
Result<Json> checkInputJson(std::string_view text);

// Checks the delay (10 s to 90 days) and the expiry (5 min to 90 days, and at
// least delay + 5 min when a delay is given); empty texts are not checked.
// Gives the first rule broken.
Result<void> validateDurations(std::string_view delay, std::string_view expiry);

// One execution of a "schedule" node. A new instance per execution; not shared
// between threads.
class Node : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;
  std::string FlowId;
  std::string Name;
  std::string Desc;
  std::string Delay;
  std::string Expiry;
  std::string InputJson;

  // No error for a target flow, a name of 1-255 bytes, a description of at
  // most 255 bytes, JSON input, valid durations and an event retention of at
  // least 10 minutes; else the first rule broken.
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Creates the trigger and emits its description on "out"; a facility
  // failure is emitted as {"ok": false, "error": text} on "error". Fails for a
  // missing target flow, bad durations, bad input JSON or a bad retention.
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_schedule
