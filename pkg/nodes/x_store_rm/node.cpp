/*
 * Removes one item through the StoreRemove facility and reports the result as a small status
 * object. Configuration problems and an absent facility fail the run before anything is recorded
 * or emitted. After that point each outcome, a bad key and a failed removal included, leaves as an
 * object on a port while the run itself succeeds.
 */
#include "pkg/nodes/x_store_rm/node.h"

#include "pkg/nodes/x_store_get/store_rules.h"

namespace quelta::nodes::x_store_rm {

using namespace x_store_get;

// The key is not looked at here. A bad one is found during the run and goes to "error", so it does
// not make the configuration invalid.
Result<void> NodeStoreRm::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (auto r = CheckPrefix(ReadPrefix(config)); !r) return r;
  return CheckDataKey("data_key_ok", config.GetStringField("data_key_ok", ""));
}

nodespec::NodeSpec NodeStoreRm::Spec() const {
  nodespec::NodeSpec spec = StoreNodeSpec("kv_rm", "KV Remove", "Remove a KV store item");
  spec.AddField(nodespec::NewStringField("key")
                    .SetName("key")
                    .SetDescription("The key to remove, from both the database store and server's in-memory cache. "
                                    "1-100 characters of a-z, A-Z, 0-9, underscores, hyphens and periods.`")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0)
                    .EnableExpressions());
  spec.AddField(PrefixField());
  spec.AddField(nodespec::NewStringField("data_key_ok")
                    .SetName("Data store key: OK")
                    .SetDescription("If given, add the status of the remove operation (true/false) to the flow's "
                                    "data store in this key. If true, it means the remove operation succeeded in "
                                    "both the database and in-memory stores.Accepts letters and underscores")
                    .SetDefault("")
                    .SetOrder(30));
  spec.AddField(EmitKeyField());
  spec.AddField(EmitPrefixField());
  return spec;
}

Result<void> NodeStoreRm::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  // Refers to the member, which already holds the moved context.
  const nodespec::TNodeConfig& c = Ctx.Config;
  if (auto r = CheckConfig(c); !r) return r;
  if (!Ctx.EngineCtx.StoreRemove) return Fail("engine facility StoreRemove is not available");
  Key = c.GetStringField("key", "");
  Prefix = ReadPrefix(c);
  DataKeyOk = c.GetStringField("data_key_ok", "");
  EmitKey = c.GetBoolField("emit_key", false);
  EmitPrefix = c.GetBoolField("emit_prefix", false);

  // The early exits below rely on this: they record nothing more, so the status stays false.
  Record(Ctx, DataKeyOk, false);
  Json out = {{"ok", false}};
  // Done before the key check so that error outputs carry the key and prefix too, even a key that
  // is refused.
  AddKeyAndPrefix(out, EmitKey, Key, EmitPrefix, Prefix);
  if (Key.empty() || !IsValidKey(Key)) {
    // IsValidKey would refuse an empty key as well; the separate test selects the clearer message.
    out["error"] = Key.empty() ? "key required" : "invalid key";
    return Emit(Ctx, "error", out);
  }
  if (auto r = Ctx.EngineCtx.StoreRemove(Prefix, Key); !r) {
    out["error"] = r.error().message;
    return Emit(Ctx, "error", out);
  }
  // Reached only once the facility has reported success.
  Record(Ctx, DataKeyOk, true);
  out["ok"] = true;
  return Emit(Ctx, "out", out);
}

}  // namespace quelta::nodes::x_store_rm
