/*
 * Builds a user event from the node's settings and hands it to the engine's CreateEvent, then
 * emits the created event as JSON. CheckConfig tests the settings beforehand and shares
 * checkInputJson with RunWithContext, so both apply the same rule to input JSON. The run first
 * settles the event's data and cleanup time and only then calls the facility, so bad input creates
 * no event. Most failures are emitted through sendError and the run still returns success; an
 * unparsable retention is returned as an error.
 */
#include "pkg/nodes/x_event/node.h"

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <optional>

#include "pkg/data/constructors.h"
#include "pkg/events/events.h"
#include "pkg/httpserver/worker_pool.h"
#include "pkg/utils/duration.h"

namespace quelta::nodes::x_event {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Emits {"ok": false, "error": text} on "error"; the node then returns no error.
void sendError(const nodespec::TNodeRunContext& ctx, const std::string& text) {
  ctx.OutputFn("error", data::FromJsonInterfaceMustParse(data::kOriginNode, Json{{"ok", false}, {"error", text}}));
}

nodespec::TAttachmentPoint port(nodespec::TAttachmentPoint p, const char* name, const char* description) {
  return p.SetName(name, description);
}

}  // namespace

Result<Json::object_t> checkInputJson(std::string_view text) {
  // Lets CheckConfig pass a config without input JSON with no special case.
  if (text.empty()) return Json::object_t{};
  auto env = data::FromJsonBytes(data::kOriginNode, std::string(text));
  if (!env) return Fail("unable to parse input JSON", env.error());
  // Valid JSON such as [1,2] or 3 parses but is refused here, because event data is a set of named
  // values.
  if (!env->GetData().is_object()) return Fail("input JSON must be an object");
  return env->GetData().get<Json::object_t>();
}

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("event", "0", "Event", "Create a custom event");
  spec.IsModeAll();
  spec.AddField(nodespec::NewStringField("type")
                    .SetName("Event Type")
                    .SetDescription("A custom event type value. 3-255 characters. May contain lowercase a-z, 0-9, "
                                    "periods (.), dashes (-) and underscores (_)")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0));
  // The default is repeated as the fallback in RunWithContext; the two must stay equal, or a
  // config without the field would behave differently from what the form shows.
  spec.AddField(nodespec::NewBoolField("persistent")
                    .SetName("Persistent Event")
                    .SetDescription("If enabled, the server will store this event.")
                    .SetDefault(true)
                    .SetOrder(10));
  spec.AddField(nodespec::NewStringField("retention")
                    .SetName("Custom Retention Duration")
                    .SetDescription("If provided, events will be cleaned up after this amount of time. Accepts "
                                    "duration values like 60s, 3m, 1h. Accepts between 15 minutes and 365 days "
                                    "(8760h).")
                    .SetDefault("")
                    .SetOrder(11));
  spec.AddField(nodespec::NewBoolField("include_node_input")
                    .SetName("Include Node Input")
                    .SetDescription("If checked, the node input will be included in the event data. Ignored if "
                                    "Input JSON is provided.")
                    .SetDefault(false)
                    .SetOrder(20));
  spec.AddField(nodespec::NewJSONField("input_json")
                    .SetName("Input JSON")
                    .SetDescription("If provided, the scheduler will provide this as input data to the target flow. "
                                    "Must be a JSON object. Use variables to create dynamic inputs (e.g. "
                                    "${data:key||default}).")
                    .SetDefault("")
                    .SetOrder(30)
                    .EnableExpressions());
  spec.AddAttachment(port(nodespec::NewInputAttachment("in"), "Input", "Default input"));
  spec.AddAttachment(port(nodespec::NewOutputAttachment("out"), "Output", "Default output"));
  spec.AddAttachment(port(nodespec::NewOutputAttachment("error"), "Error", "Default error"));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  // Compiled once, on the first call, and then shared; matching against a const RE2 is
  // thread-safe. The length counts the whole text: "a.b" passes, while "ab" is too short and "Abc"
  // has a capital letter.
  static const RE2 kTypePattern(R"(^[a-z0-9_\-.]{3,255}$)");
  const std::string type = config.GetStringField("type", "");
  if (type.empty()) return Fail("event type is required");
  if (!RE2::FullMatch(type, kTypePattern)) return Fail(R"(invalid event type (^[a-z0-9_\-.]{3,255}$))");
  if (auto input = checkInputJson(config.GetStringField("input_json", "")); !input) {
    return std::unexpected(input.error());
  }
  const std::string retention = config.GetStringField("retention", "");
  // Empty means no custom retention and skips the range. Both limits are inclusive: "15m" and
  // "8760h" (365 x 24) pass, "14m" and "8761h" do not.
  if (!retention.empty()) {
    auto d = utils::ParseDuration(retention);
    if (!d) return Fail("retention is not a valid duration");
    if (*d < minutes(15)) return Fail("retention must be at least 15 minutes");
    if (*d > hours(8760)) return Fail("retention cannot be more than 365 days");
  }
  return {};
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  EventType = Ctx.Config.GetStringField("type", "");
  Persistent = Ctx.Config.GetBoolField("persistent", true);
  IncludeNodeInput = Ctx.Config.GetBoolField("include_node_input", false);
  InputJson = Ctx.Config.GetStringField("input_json", "");
  Retention = Ctx.Config.GetStringField("retention", "");

  events::TEvent event = events::Create(EventType);
  event.SetUser().SetPersistent(Persistent);

  // Configured JSON wins over the node input, even when include_node_input is set. With neither,
  // SetData is not called.
  if (!InputJson.empty()) {
    auto input = checkInputJson(InputJson);
    if (!input) {
      // The cause is appended, so an input of [1] gives "unable to parse event input JSON: input
      // JSON must be an object".
      sendError(Ctx, "unable to parse event input JSON: " + input.error().message);
      return {};
    }
    event.SetData(std::make_shared<Json::object_t>(std::move(*input)));
  } else if (IncludeNodeInput) {
    const Json& in = Ctx.InputEnv.GetData();
    if (!in.is_object()) {
      sendError(Ctx, "event input data (from node) is not a an object");
      return {};
    }
    // The event gets its own copy of the object; the node input in Ctx stays as it was.
    event.SetData(std::make_shared<Json::object_t>(in.get_ref<const Json::object_t&>()));
  }

  if (!Retention.empty()) {
    auto d = utils::ParseDuration(Retention);
    if (!d) return Fail("invalid retention period", d.error());
    // The period counts from this run, so "1h" at 12:00 means cleanup from 13:00. The clock's
    // reading is first cast to the precision of utils::TimePoint, because the system clock may
    // count in finer units that do not convert implicitly.
    event.SetCleanupAt(std::chrono::time_point_cast<utils::TimePoint::duration>(std::chrono::system_clock::now()) +
                       *d);
  }

  // An engine context can come without this facility, so it is tested before the call and its
  // absence is reported to the flow.
  if (!Ctx.EngineCtx.CreateEvent) {
    sendError(Ctx, "Failed to create event: Engine does not have an event facility available");
    return {};
  }
  // A persistent event is committed before the facility returns. While the worker
  // waits for the database its lane may start another request, so the requests
  // raising events at once share the commits.
  std::optional<httpserver::WaitingForPeer> waiting;
  if (Persistent) waiting.emplace();
  auto created = Ctx.EngineCtx.CreateEvent(std::move(event));
  // Ends the mark as soon as the facility has returned, so converting and emitting the result
  // happen outside it. If the call throws, the optional's destructor ends it.
  waiting.reset();
  if (!created) {
    sendError(Ctx, "Failed to create event: " + created.error().message);
    return {};
  }
  auto eventJson = created->ToJsonValue();
  if (!eventJson) {
    sendError(Ctx, "Failed to create event: " + eventJson.error().message);
    return {};
  }
  // "error" is present as null on success, so a reader finds "ok" and "error" in the record on
  // either output.
  Ctx.OutputFn("out", data::FromJsonInterfaceMustParse(
                          data::kOriginNode, Json{{"ok", true}, {"error", nullptr}, {"event", std::move(*eventJson)}}));
  return {};
}

}  // namespace quelta::nodes::x_event
