/*
 * Turns the node's config into a schedule request, hands it to the engine and reports the outcome.
 * The helpers for input JSON, durations and retention serve both CheckConfig and RunWithContext,
 * since the run checks the values it is given once more. Failures take two routes: a bad config
 * value ends the run with a returned error, while an absent scheduling facility or a refused
 * request is emitted on "error" and the run itself returns success. When the trigger is created,
 * "out" carries its id, the settings as configured and the computed times.
 */
#include "pkg/nodes/x_schedule/node.h"

#include <chrono>
#include <optional>

#include "pkg/data/constructors.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/times.h"

namespace quelta::nodes::x_schedule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 90 days of 24 hours are 2160 hours, the figure quoted in the field descriptions. The limit is
// inclusive: 2160h passes and 2161h does not.
constexpr nanoseconds kNinetyDays = hours(2160);

// Emits {"ok": false, "error": text} on "error"; the node then returns no error.
void sendError(const nodespec::TNodeRunContext& ctx, const std::string& text) {
  ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"ok", false}, {"error", text}}));
}

// The retention check that run time and CheckConfig share: parses or fails.
Result<nanoseconds> parseEventRetention(const std::string& text) {
  // Only the format is checked here; a caller that wants a minimum has to compare the returned
  // value itself.
  auto d = utils::ParseDuration(text);
  if (!d) return Fail("trigger event retention is not a valid duration");
  return *d;
}

// An absent time becomes an explicit null, so the key stays in the output object whether or not
// the setting was given.
Json timeOrNull(const std::optional<utils::TimePoint>& t) { return t ? Json(utils::FormatTime(*t)) : Json(nullptr); }

// Common start for the text fields, with an empty default. The field is returned by value so that
// Spec can chain further setters, as "flowId" and "input_json" do to replace the UI type.
nodespec::TField textField(const char* key, const char* name, const char* description, int64_t order) {
  return nodespec::NewStringField(key).SetName(name).SetDescription(description).SetDefault("").SetOrder(order);
}

}  // namespace

// Empty text counts as no input and gives an empty object instead of a parse error. For other text
// the parser's error is passed along as the cause.
Result<Json> checkInputJson(std::string_view text) {
  if (text.empty()) return Json::object();
  auto env = data::FromJsonBytes(data::kOriginNode, std::string(text));
  if (!env) return Fail("unable to parse input JSON", env.error());
  return env->GetData();
}

// Empty text means that the setting is not given, and it passes. A given value is parsed and then
// tested for sign, maximum and minimum in that order, so "-5s" is reported as negative rather than
// as too short.
Result<void> validateDurations(std::string_view delayText, std::string_view expiryText) {
  std::optional<nanoseconds> delay;
  if (!delayText.empty()) {
    auto d = utils::ParseDuration(delayText);
    if (!d) return Fail("delay is not a valid duration");
    if (*d < nanoseconds::zero()) return Fail("delay cannot be negative");
    if (*d > kNinetyDays) return Fail("delay cannot be more than 90 days");
    if (*d < seconds(10)) return Fail("delay must be at least 10 seconds");
    delay = *d;
  }
  if (!expiryText.empty()) {
    auto e = utils::ParseDuration(expiryText);
    if (!e) return Fail("expiry is not a valid duration");
    if (*e < nanoseconds::zero()) return Fail("expiry cannot be negative");
    if (*e > kNinetyDays) return Fail("expiry cannot be more than 90 days");
    if (*e < minutes(5)) return Fail("expiry must be at least 5 minutes");
    // With a delay of 10m, an expiry of 12m passes the five-minute minimum above but fails here,
    // because 15m is needed; exactly 15m passes. The shortest delay, 10s, therefore needs at least
    // 5m10s, while without a delay 5m is enough. A delay within five minutes of the 90-day maximum
    // leaves no expiry that satisfies both limits.
    if (delay && *e < *delay + minutes(5)) return Fail("expiry must be at least 5 minutes greater than delay");
  }
  return {};
}

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("schedule", "0", "Schedule", "Create a scheduled trigger for a flow");
  spec.IsModeAll();
  spec.AddField(textField("flowId", "Target Flow", "The target flow to execute", 0)
                    .SetUiType(std::string(nodespec::kUiSubflow))
                    .SetRequired(true));
  spec.AddField(textField("name", "Name", "Name of the schedule trigger", 10).SetRequired(true));
  spec.AddField(textField("desc", "Description", "Description of the schedule trigger", 11));
  spec.AddField(textField("delay", "Schedule delay (optional)",
                          "Delay the execution of the target flow. Accepts duration values like 60s, 3m, 1h. Accepts "
                          "between 10 seconds and 90 days (2160h).",
                          60));
  spec.AddField(textField("expiry", "Schedule expiry",
                          "An expiry time after which this trigger will not execute. Accepts duration values like 60s, "
                          "15m, 1h. Accepts between 5m10s and 90 days (2160h), and expiry must occur at least 5 "
                          "minutes after delay (if delay is given).",
                          61));
  spec.AddField(textField("input_json", "Input JSON",
                          "If provided, the scheduler will provide this as input data to the target flow. Must be "
                          "valid JSON. Use variables to create dynamic inputs (e.g. ${data:key||default}).",
                          80)
                    .SetUiType(std::string(nodespec::kUiJson))
                    .EnableExpressions());
  spec.AddField(textField("event_retention", "Trigger event retention",
                          "Optional retention period for system events created by this trigger. Accepts duration "
                          "values like 15m and 72h. Minimum 10 minutes.",
                          90));
  spec.AddField(nodespec::NewBoolField("disable_ok_events")
                    .SetName("Disable OK events")
                    .SetDescription("When enabled, this trigger does not create trigger.schedule.ok system events.")
                    .SetDefault(false)
                    .SetOrder(100));
  spec.AddField(nodespec::NewBoolField("disable_error_events")
                    .SetName("Disable error events")
                    .SetDescription("When enabled, this trigger does not create trigger.schedule.error system events.")
                    .SetDefault(false)
                    .SetOrder(101));
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", "Default error"));
  return spec;
}

// Returns at the first problem found, so a config with several mistakes reports them one at a
// time.
Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (config.GetStringField("flowId", "").empty()) return Fail("target flow is required");
  const std::string name = config.GetStringField("name", "");
  if (name.empty() || name.size() > 255) return Fail("name is required (up to 255 characters)");
  if (config.GetStringField("desc", "").size() > 255) return Fail("description is optional (up to 255 characters)");
  // Text that still holds an expression has to be JSON before substitution: {"n":"${data:n}"}
  // parses because the expression sits inside a string, while {"n":${data:n}} is refused.
  if (auto input = checkInputJson(config.GetStringField("input_json", "")); !input) {
    return std::unexpected(input.error());
  }
  if (auto d = validateDurations(config.GetStringField("delay", ""), config.GetStringField("expiry", "")); !d) {
    return d;
  }
  const std::string retention = config.GetStringField("event_retention", "");
  if (!retention.empty()) {
    auto d = parseEventRetention(retention);
    if (!d) return std::unexpected(d.error());
    // parseEventRetention has no lower bound, so the minimum is applied here. Exactly 10m passes,
    // and empty text skips the check.
    if (*d < minutes(10)) return Fail("trigger event retention must be at least 10 minutes");
  }
  return {};
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  FlowId = Ctx.Config.GetStringField("flowId", "");
  Name = Ctx.Config.GetStringField("name", "");
  Desc = Ctx.Config.GetStringField("desc", "");
  Delay = Ctx.Config.GetStringField("delay", "");
  Expiry = Ctx.Config.GetStringField("expiry", "");
  InputJson = Ctx.Config.GetStringField("input_json", "");

  if (FlowId.empty()) return Fail("no target flow specified");
  // Has to stay ahead of the ParseDuration calls below, which dereference their results without a
  // test: once this passes, text that is not empty is known to parse.
  if (auto d = validateDurations(Delay, Expiry); !d) return d;

  // Both times are measured from now (the expiry not from the run-after time).
  const utils::TimePoint now = std::chrono::system_clock::now();
  std::optional<utils::TimePoint> runAfter;
  std::optional<utils::TimePoint> runBefore;
  if (!Delay.empty()) runAfter = now + *utils::ParseDuration(Delay);
  if (!Expiry.empty()) runBefore = now + *utils::ParseDuration(Expiry);

  // Only success matters here; the parsed value is dropped. Empty text therefore goes into the
  // request as empty text, not as the empty object that checkInputJson returns for it.
  if (auto input = checkInputJson(InputJson); !input) return std::unexpected(input.error());
  const std::string retention = Ctx.Config.GetStringField("event_retention", "");
  if (!retention.empty()) {
    if (auto d = parseEventRetention(retention); !d) return std::unexpected(d.error());
  }
  const bool disableOk = Ctx.Config.GetBoolField("disable_ok_events", false);
  const bool disableError = Ctx.Config.GetBoolField("disable_error_events", false);

  nodespec::TScheduleRequest request;
  request.FlowId = FlowId;
  request.Name = Name;
  request.Desc = Desc;
  request.RunAfterTs = runAfter;
  request.RunBeforeTs = runBefore;
  request.InputJson = InputJson;  // as configured, not the parsed value
  request.EventRetention = retention;
  request.DisableOkEvents = disableOk;
  request.DisableErrorEvents = disableError;

  // An empty callback must be caught before the call, since calling an empty std::function throws.
  // The check comes after the config checks, so a bad setting is still returned as an error even
  // when there is no facility.
  if (!Ctx.EngineCtx.CreateScheduleTrigger) {
    sendError(Ctx, "Failed to create schedule trigger: Engine does not have a scheduling facility available");
    return {};
  }
  auto triggerId = Ctx.EngineCtx.CreateScheduleTrigger(std::move(request));
  // A refusal, such as a flow scheduling itself with a delay of 30s, is a result for the flow to
  // handle: its message goes out on "error" and nothing is emitted on "out".
  if (!triggerId) {
    sendError(Ctx, "Failed to create schedule trigger: " + triggerId.error().message);
    return {};
  }
  // Built from the members and locals because the request has been moved away. "delay" and
  // "expiry" repeat the configured text, while the "ts_" keys hold the points in time worked out
  // from it.
  Json out = {{"ok", true},
              {"trigger_id", *triggerId},
              {"flow_id", FlowId},
              {"name", Name},
              {"desc", Desc},
              {"delay", Delay},
              {"expiry", Expiry},
              {"input_json", InputJson},
              {"event_retention", retention},
              {"disable_ok_events", disableOk},
              {"disable_error_events", disableError},
              {"ts_run_after", timeOrNull(runAfter)},
              {"ts_run_before", timeOrNull(runBefore)},
              {"ts_now", utils::FormatTime(now)}};
  Ctx.OutputFn("out", data::FromJsonInterfaceMustParse(data::kOriginNode, std::move(out)));
  return {};
}

}  // namespace quelta::nodes::x_schedule
