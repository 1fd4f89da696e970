/*
 * Looks up one key-value item and turns the outcome into an envelope: a missing item goes to "out"
 * with "ok" false and the fallback value, a bad key or failed lookup to "error" with the error
 * text added. RunWithContext first repeats CheckConfig and copies the settings into the members.
 * It then records a negative result and corrects it only once a value is found. A bad
 * configuration or an absent facility fails the run without an envelope.
 */
#include "pkg/nodes/x_store_get/node.h"

#include "pkg/nodes/x_store_get/store_rules.h"

namespace quelta::nodes::x_store_get {

// The key is not checked here; a bad one goes to "error" at run time instead of failing the
// configuration.
Result<void> NodeStoreGet::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (auto r = CheckPrefix(ReadPrefix(config)); !r) return r;
  if (auto r = CheckDataKey("data_key_ok", config.GetStringField("data_key_ok", "")); !r) return r;
  if (auto r = CheckDataKey("data_key_value", config.GetStringField("data_key_value", "")); !r) return r;
  // ParseReadMode yields a value on success, so its error has to be wrapped again to fit this
  // method's void result.
  if (auto r = ParseReadMode(config); !r) return std::unexpected(r.error());
  std::string defaultJson = config.GetStringField("default_json", "");
  if (!defaultJson.empty()) {
    // The size is tested before parsing, so an oversized text costs no parse; exactly
    // kMaxJsonBytes is still allowed.
    if (defaultJson.size() > kMaxJsonBytes) {
      return Fail("default JSON is too large: " + std::to_string(defaultJson.size()) + "/" +
                  std::to_string(kMaxJsonBytes) + " bytes");
    }
    if (!utils::ReadJson(defaultJson)) return Fail("default JSON is invalid");
  }
  return {};
}

nodespec::NodeSpec NodeStoreGet::Spec() const {
  nodespec::NodeSpec spec = StoreNodeSpec("kv_get", "KV Get", "Retrieve a KV store item");
  spec.AddField(nodespec::NewStringField("key")
                    .SetName("Key")
                    .SetDescription("The key to retrieve. 1-100 characters of a-z, A-Z, 0-9, underscores, hyphens "
                                    "and periods.`")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0)
                    .EnableExpressions());
  spec.AddField(PrefixField());
  spec.AddField(ReadModeField());
  spec.AddField(nodespec::NewStringField("default_json")
                    .SetName("Default JSON")
                    .SetUiType(std::string(nodespec::kUiJson))
                    .SetDescription("An optional default value to use when the key is not found, or if a "
                                    "persistent lookup fails")
                    .SetDefault("")
                    .SetOrder(6)
                    .EnableExpressions());
  spec.AddField(nodespec::NewStringField("data_key_ok")
                    .SetName("Data store key: OK")
                    .SetDescription("If given, add the status of the get operation to the flow's data store in "
                                    "this key. true=found, otherwise false. Accepts letters and underscores")
                    .SetDefault("")
                    .SetOrder(21)
                    .EnableExpressions());
  spec.AddField(nodespec::NewStringField("data_key_value")
                    .SetName("Data store key: value")
                    .SetDescription("If given, add the key's value (or default value, or null) to the flow's data "
                                    "store in this key. Accepts letters and underscores")
                    .SetDefault("")
                    .SetOrder(20)
                    .EnableExpressions());
  spec.AddField(EmitKeyField());
  spec.AddField(EmitPrefixField());
  return spec;
}

Result<void> NodeStoreGet::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  // Refers to the member's configuration, since ctx has been moved from.
  const nodespec::TNodeConfig& c = Ctx.Config;
  // The default JSON and the data keys accept expressions, so their text may differ from what was
  // configured. The value() calls below rely on this check having passed.
  if (auto r = CheckConfig(c); !r) return r;
  if (!Ctx.EngineCtx.StoreGet) return Fail("engine facility StoreGet is not available");
  Key = c.GetStringField("key", "");
  Prefix = ReadPrefix(c);
  ReadMode = c.GetStringField("read_mode", "");
  // The member ReadMode hides the type of that name, hence the qualification.
  x_store_get::ReadMode flags = ParseReadMode(c).value();  // checked above
  Persist = flags.Persist;
  NoCache = flags.NoCache;
  DefaultJson = c.GetStringField("default_json", "");
  DataKeyValue = c.GetStringField("data_key_value", "");
  DataKeyOk = c.GetStringField("data_key_ok", "");
  EmitKey = c.GetBoolField("emit_key", false);
  EmitPrefix = c.GetBoolField("emit_prefix", false);

  // Without a default the fallback is JSON null. With default_json "5", a missing item gives "ok"
  // false and "value" 5.
  Json fallback = DefaultJson.empty() ? Json() : utils::ReadJson(DefaultJson).value();  // checked above
  // Recorded ahead of the key check and the lookup, so both exits to "error" keep these values.
  Record(Ctx, DataKeyOk, false);
  Record(Ctx, DataKeyValue, fallback);
  Json out = {{"ok", false}, {"value", fallback}};
  AddKeyAndPrefix(out, EmitKey, Key, EmitPrefix, Prefix);
  if (Key.empty() || !IsValidKey(Key)) {
    out["error"] = Key.empty() ? "key required" : "invalid key";
    return Emit(Ctx, "error", out);
  }
  auto got = Ctx.EngineCtx.StoreGet(Prefix, Key, Persist, NoCache);
  if (!got) {
    out["error"] = got.error().message;
    return Emit(Ctx, "error", out);
  }
  // The outer result tells whether the lookup worked, the inner optional whether the item exists.
  if (got->has_value()) {
    Record(Ctx, DataKeyOk, true);
    // Must come before the move below, which gives the value away.
    Record(Ctx, DataKeyValue, **got);
    out["ok"] = true;
    out["value"] = std::move(**got);
  }
  return Emit(Ctx, "out", out);
}

}  // namespace quelta::nodes::x_store_get
