/*
 * Checks a status node's settings and, at run time, hands status, message and HTTP status to the
 * engine's SetStatus, then passes the input data on. The HTTP status is examined twice:
 * CheckConfig sees the configured text and lets an expression through, and RunWithContext sees
 * what the expression yielded. Both use parseInt64, but the first also demands three characters
 * while the second judges only the number. Nothing is kept in the node between calls.
 */
#include "pkg/nodes/x_status/node.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/data/constructors.h"

namespace quelta::nodes::x_status {
namespace {

constexpr std::string_view kRangeError = "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges";

// A base-10 signed 64-bit integer with an optional sign, the whole text; none
// for anything else (empty, spaces, overflow).
std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses the digit before the multiplication can overflow. The division rounds toward zero,
    // so the limit is exact: after 922337203685477580 a final 8 still fits, giving the minimum
    // value, but a final 9 does not.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec =
      nodespec::CreateNodeSpec("status", "0", "Status", "Specify the status of a flow for the server");
  spec.IsModeTask();
  spec.IsModeGraph();
  spec.AddField(nodespec::NewOptionsField("status")
                    .SetName("Flow Status")
                    .SetDescription("This status indicates to the server whether this flow did what it was supposed "
                                    "to do successfully, or not.")
                    .SetRequired(true)
                    .SetDefault("unknown")
                    .SetOrder(0)
                    .AddOption("OK", "ok", "")
                    .AddOption("Not OK", "not-ok", "")
                    .AddOption("Unknown", "unknown", ""));
  spec.AddField(nodespec::NewStringField("message")
                    .SetName("Flow Status Message")
                    .SetDescription("An optional message associated with the status. Can be used as an error "
                                    "message if status is Not OK")
                    .SetDefault("")
                    .SetOrder(10));
  spec.AddField(nodespec::NewStringField("http_status")
                    .SetName("HTTP Response Status Code")
                    .SetDescription("Optionally used to control the HTTP response status code of webhooks that "
                                    "expose graph and task flows externally. Must be a value in the 2XX, 4XX or 5XX "
                                    "ranges")
                    .SetDefault("")
                    .SetOrder(15));
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  const std::string status = config.GetStringField("status", "unknown");
  if (status.empty()) return Fail("status is required");
  if (status != "ok" && status != "not-ok" && status != "unknown") {
    return Fail("status must be one of: ok, not-ok, unknown");
  }
  if (config.GetStringField("message", "").size() > 255) return Fail("message cannot exceed 255 characters");

  const std::string http = config.GetStringField("http_status", "");
  // An expression is substituted at run time and checked then.
  if (http.empty() || (http.size() > 2 && http.starts_with("${"))) return {};
  // Only whether the text parses matters here; the rules below judge its characters. "+20" is a
  // number of three characters and gets as far as the first-character test, which refuses it,
  // while "2000" stops at the length.
  if (!parseInt64(http)) return Fail("HTTP Response Status Code must be a number (if not an expression)");
  if (http.size() != 3) return Fail("HTTP Response Status Code must be 3 digits");
  if (http[0] != '2' && http[0] != '4' && http[0] != '5') return Fail(std::string(kRangeError));
  return {};
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  if (!ctx.EngineCtx.SetStatus) return Fail("engine context does not support SetStatus");
  // An empty status, unlike a missing one, is not replaced by "unknown": it skips SetStatus below,
  // message and HTTP status included, but the input is still emitted.
  const std::string status = ctx.Config.GetStringField("status", "unknown");
  const std::string message = ctx.Config.GetStringField("message", "");
  const std::string http = ctx.Config.GetStringField("http_status", "");
  // These checks stand before SetStatus so that a refused code changes no status and emits
  // nothing.
  if (!http.empty()) {
    std::optional<int64_t> code = parseInt64(http);
    if (!code) return Fail("http_status must be a number");
    if (*code < 200 || *code > 599) return Fail(std::string(kRangeError));
    // The number is already known to lie in 200-599, so this cuts out the middle band and names
    // it: 301 gets the suffix, 199 stops one step earlier.
    if (*code >= 300 && *code <= 399) return Fail(std::string(kRangeError) + " (not 3XX)");
  }
  // The text goes on as read ("0200" stays four characters).
  if (!status.empty()) ctx.EngineCtx.SetStatus(status, message, http);
  ctx.OutputFn("out", data::FromEnvelopeDataMustParse(data::kOriginNode, ctx.InputEnv));
  return {};
}

}  // namespace quelta::nodes::x_status
