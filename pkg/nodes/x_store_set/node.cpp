/*
 * Stores one JSON value, taken either from the node's input or from its settings, through the
 * StoreSet facility. CheckConfig judges what can be known from the settings alone, and the run
 * repeats it before looking at the key's characters and the actual input. The run first records a
 * failed state, then checks, builds the text, stores it, and only then records and emits success.
 * Each failure in between goes through one helper to the "error" port.
 */
#include "pkg/nodes/x_store_set/node.h"

#include <chrono>

#include "pkg/nodes/x_store_get/store_rules.h"
#include "pkg/utils/duration.h"

namespace quelta::nodes::x_store_set {
namespace {

using namespace x_store_get;

// Formatted once, on first use, and shared by the error message and the field descriptions, so
// they name the same maximum.
const std::string& MaxTtlText() {
  static const std::string text = utils::FormatDuration(std::chrono::hours(24));
  return text;
}

// An empty text means no expiry. The bounds themselves are accepted: exactly one second and
// exactly 24 hours both pass.
Result<void> CheckTtl(const std::string& ttl) {
  if (ttl.empty()) return {};
  auto d = utils::ParseDuration(ttl);
  if (!d) return Fail("tts is not a valid duration");
  // Tested before the one-second minimum, which would otherwise also catch negative values and
  // give the less exact message. Zero passes here and fails on the next line.
  if (*d < std::chrono::nanoseconds(0)) return Fail("ttl cannot be negative");
  if (*d < std::chrono::seconds(1)) return Fail("ttl must be at least 1 second");
  if (*d > std::chrono::hours(24)) return Fail("ttl cannot exceed " + MaxTtlText());
  return {};
}

// For 5121 bytes this gives "5121/5120 bytes".
std::string SizeText(size_t size) { return std::to_string(size) + "/" + std::to_string(kMaxJsonBytes) + " bytes"; }

}  // namespace

// Returns the first problem found. An empty key is refused here, unlike in the removal node, but
// the key's characters are not checked: "a b" passes and is refused during the run.
Result<void> NodeStoreSet::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (auto r = CheckPrefix(ReadPrefix(config)); !r) return r;
  if (config.GetStringField("key", "").empty()) return Fail("key required");
  if (auto r = CheckDataKey("data_key_value", config.GetStringField("data_key_value", "")); !r) return r;
  if (auto r = CheckDataKey("data_key_ok", config.GetStringField("data_key_ok", "")); !r) return r;
  if (auto r = CheckTtl(config.GetStringField("ttl", "")); !r) return r;
  bool inputNode = config.GetBoolField("input_node", false);
  std::string inputJson = config.GetStringField("input_json", "");
  // This line and the next leave exactly one source for the value: the input with an empty text,
  // or a text without the input.
  if (inputNode && !inputJson.empty()) return Fail("cannot use both 'Input from node' and 'Input JSON'");
  if (!inputNode && inputJson.empty()) return Fail("either 'Input from node' or 'Input JSON' is required");
  // Only the text from the settings can be judged at this point; the node's input is measured
  // during the run.
  if (!inputNode) {
    // The size is tested before parsing, so an oversized text is never parsed. Exactly 5120 bytes
    // is accepted.
    if (inputJson.size() > kMaxJsonBytes) return Fail("input JSON is too large: " + SizeText(inputJson.size()));
    if (!utils::ReadJson(inputJson)) return Fail("input JSON is invalid");
  }
  return {};
}

nodespec::NodeSpec NodeStoreSet::Spec() const {
  nodespec::NodeSpec spec = StoreNodeSpec("kv_set", "KV Set", "Add or update a KV store item");
  spec.AddField(nodespec::NewStringField("key")
                    .SetName("Key")
                    .SetDescription("The key to associate with the value. 1-100 characters of a-z, A-Z, 0-9, "
                                    "underscores, hyphens and periods.")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0)
                    .EnableExpressions());
  spec.AddField(PrefixField());
  spec.AddField(nodespec::NewBoolField("persist")
                    .SetName("Persistent")
                    .SetDescription("Persist items are stored in the database. Non-persistent items are cached in "
                                    "memory for up to " +
                                    MaxTtlText())
                    .SetDefault(false)
                    .SetOrder(4));
  spec.AddField(nodespec::NewStringField("ttl")
                    .SetName("Expiry (TTL)")
                    .SetDescription("An optional time-to-live, after which the key/value expires. Accepts duration "
                                    "values like 60s, 15m, 1h. Accepts between 1s and " +
                                    MaxTtlText())
                    .SetDefault("")
                    .SetOrder(4));
  spec.AddField(nodespec::NewBoolField("input_node")
                    .SetName("Input from node")
                    .SetDescription("Use this node's input as the store value")
                    .SetDefault(false)
                    .SetOrder(20));
  spec.AddField(nodespec::NewStringField("input_json")
                    .SetName("Input JSON")
                    .SetUiType(std::string(nodespec::kUiJson))
                    .SetDescription("JSON to use for the key value. Tip: use variable expressions for dynamic values")
                    .SetDefault("")
                    .SetOrder(21)
                    .EnableExpressions());
  // The two data store names are independent, and leaving either empty turns off only that
  // recording.
  spec.AddField(nodespec::NewStringField("data_key_ok")
                    .SetName("Data store key: OK")
                    .SetDescription("If given, add the status of the set operation (true/false) to the flow's data "
                                    "store in this key. Accepts letters and underscores")
                    .SetDefault("")
                    .SetOrder(30));
  spec.AddField(nodespec::NewStringField("data_key_value")
                    .SetName("Data store key: value")
                    .SetDescription("If given, add the input value (or default, or null) to the flow's data store "
                                    "in this key. Accepts letters and underscores")
                    .SetDefault("")
                    .SetOrder(32));
  spec.AddField(EmitKeyField());
  spec.AddField(EmitPrefixField());
  return spec;
}

// An absent facility is the only problem returned as a failed run here. Configuration problems,
// which the listing and removal nodes return as failures, are emitted on "error" instead.
Result<void> NodeStoreSet::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  if (!Ctx.EngineCtx.StoreSet) return Fail("engine facility StoreSet is not available");
  const nodespec::TNodeConfig& c = Ctx.Config;
  Key = c.GetStringField("key", "");
  Prefix = ReadPrefix(c);
  // At run time an item persists unless the configuration says false.
  Persist = c.GetBoolField("persist", true);
  Ttl = c.GetStringField("ttl", "");
  InputNode = c.GetBoolField("input_node", false);
  InputJson = c.GetStringField("input_json", "");
  DataKeyValue = c.GetStringField("data_key_value", "");
  DataKeyOk = c.GetStringField("data_key_ok", "");
  EmitKey = c.GetBoolField("emit_key", false);
  EmitPrefix = c.GetBoolField("emit_prefix", false);

  // The failed state is written first, so the exits through the helper below need not record
  // anything.
  Record(Ctx, DataKeyOk, false);
  Record(Ctx, DataKeyValue, nullptr);
  // Starts as the failure object. Success overwrites both members at the end, while a failure adds
  // "error" and leaves the value null.
  Json out = {{"value", nullptr}, {"ok", false}};
  AddKeyAndPrefix(out, EmitKey, Key, EmitPrefix, Prefix);
  // Captures by reference, so it adds to the same object that already holds the key and prefix. It
  // is meant to be returned directly, as it ends the run.
  auto fail = [&](std::string text) {
    out["error"] = std::move(text);
    return Emit(Ctx, "error", out);
  };
  if (auto r = CheckConfig(c); !r) return fail(r.error().message);
  // Comes after CheckConfig, so an empty key has already been reported as "key required".
  if (!IsValidKey(Key)) return fail("invalid key");

  std::string valueText;
  if (InputNode) {
    const data::Envelope& in = Ctx.InputEnv;
    if (in.Format != data::kFormatJson) return fail("input is not JSON");
    // The limit is cast to the signed type of ByteSize, so the comparison does not mix signed and
    // unsigned numbers. What is measured is the envelope's own size, not the text written below.
    if (in.ByteSize > static_cast<int64_t>(kMaxJsonBytes)) return fail("input too large: " + SizeText(in.ByteSize));
    // The store takes text, so the input value is written out as JSON first.
    auto text = utils::WriteJson(in.GetData());
    if (!text) return fail("cannot serialize input value");
    valueText = std::move(*text);
  } else {
    valueText = InputJson;
  }
  // Both sources meet here. Parsing the very text that goes to the store makes the recorded and
  // emitted value match it.
  auto value = utils::ReadJson(valueText);
  if (!value) return fail("input JSON is invalid");

  std::optional<utils::TimePoint> expiry;
  // CheckConfig has already parsed this duration, so value() holds one. The expiry is a point in
  // time counted from now: with "15m" it lies 15 minutes ahead. Without a TTL it stays empty.
  if (!Ttl.empty()) expiry = utils::TimePoint(std::chrono::system_clock::now()) + utils::ParseDuration(Ttl).value();
  if (auto r = Ctx.EngineCtx.StoreSet(Prefix, Key, Persist, expiry, valueText); !r) {
    // The prefix "set failed: " sets a store error apart from the checks above.
    return fail("set failed: " + r.error().message);
  }
  Record(Ctx, DataKeyOk, true);
  // Passes a copy, because the value is still needed for the output and is moved there two lines
  // below.
  Record(Ctx, DataKeyValue, *value);
  out["ok"] = true;
  out["value"] = std::move(*value);
  return Emit(Ctx, "out", out);
}

}  // namespace quelta::nodes::x_store_set
