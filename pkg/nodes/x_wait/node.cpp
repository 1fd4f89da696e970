/*
 * Implements the wait node: it parses a duration text, sleeps for that time and passes the input
 * on. CheckConfig refuses a duration outside the bounds, while RunWithContext goes through
 * waitDuration, which pulls it to the nearest bound. Both read the setting with the same default
 * of "1s".
 */
#include "pkg/nodes/x_wait/node.h"

#include <algorithm>
#include <thread>

#include "pkg/data/constructors.h"
#include "pkg/utils/duration.h"

namespace quelta::nodes::x_wait {

Result<std::chrono::nanoseconds> waitDuration(std::string_view text) {
  auto d = utils::ParseDuration(text);
  if (!d) return Fail("invalid duration value");
  // Only a parsed value is clamped: 10ms becomes 50ms and 1h becomes 5s.
  return std::clamp(*d, kMinWait, kMaxWait);
}

nodespec::NodeSpec NodeWait::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("wait", "0", "Wait", "Wait up to 5 seconds");
  spec.IsModeAll();
  spec.AddField(nodespec::NewStringField("duration")
                    .SetName("Duration")
                    .SetDescription("Accepts duration values like 500ms, 1s, or 2s, and between 50ms and 5s.")
                    .SetRequired(true)
                    .SetDefault("1s"));
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", ""));
  return spec;
}

Result<void> NodeWait::CheckConfig(const nodespec::TNodeConfig& config) const {
  // A value that is not text also gives "1s", but an empty text is kept and refused below.
  const std::string text = config.GetStringField("duration", "1s");
  if (text.empty()) return Fail("duration requires a value");
  auto d = utils::ParseDuration(text);
  if (!d) return Fail("invalid duration value");
  if (*d < kMinWait || *d > kMaxWait) return Fail("duration must be between 50ms and 5s");
  return {};
}

Result<void> NodeWait::RunWithContext(nodespec::TNodeRunContext ctx) {
  // The parameter is spent after this move, so the rest reads Ctx.
  Ctx = std::move(ctx);
  auto d = waitDuration(Ctx.Config.GetStringField("duration", "1s"));
  if (!d) return std::unexpected(d.error());
  // The engine holds no lock while a node runs; the wait is bounded by kMaxWait.
  std::this_thread::sleep_for(*d);
  // Reached only after the sleep; an invalid duration returns earlier and emits nothing.
  Ctx.OutputFn("out", data::FromEnvelopeDataMustParse(data::kOriginNode, Ctx.InputEnv));
  return {};
}

}  // namespace quelta::nodes::x_wait
