#pragma once
// Node type "wait": delays its input by a configured time between 50 ms and 5 s
// and then forwards it.

#include <chrono>
#include <string_view>

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::x_wait {

// The bounds of a wait; run time clamps to them, CheckConfig refuses outside.
inline constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(50);
inline constexpr std::chrono::nanoseconds kMaxWait = std::chrono::seconds(5);

// The wait a duration text asks for, clamped to [kMinWait, kMaxWait]; "invalid
// duration value" for a text that is no duration (the empty text included).
Result<std::chrono::nanoseconds> waitDuration(std::string_view text);

// One execution of a "wait" node. A new instance per execution; not shared
// between threads.
class NodeWait : public nodespec::INode {
 public:
  nodespec::TNodeRunContext Ctx;

  // No error for a duration from 50 ms to 5 s; else "duration requires a
  // value", "invalid duration value" or "duration must be between 50ms and 5s".
  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override;

  // Sleeps on the calling thread (holding no lock), then emits the input data
  // on "out". Fails only with "invalid duration value".
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override;

  nodespec::NodeSpec Spec() const override;
};

}  // namespace quelta::nodes::x_wait
