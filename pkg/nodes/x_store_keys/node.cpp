/*
 * Lists the keys under a prefix and emits them either inside a status object or as a bare array. A
 * run copies its settings from the configuration into the node's members once CheckConfig has
 * accepted them, asks the StoreKeys facility, and sends the answer to "out" or the error to
 * "error". The status kept in the data store follows the same outcome.
 */
#include "pkg/nodes/x_store_keys/node.h"

#include "pkg/nodes/x_store_get/store_rules.h"

namespace quelta::nodes::x_store_keys {

using namespace x_store_get;

Result<void> NodeStoreList::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (auto r = CheckPrefix(ReadPrefix(config)); !r) return r;
  if (auto r = CheckDataKey("data_key_ok", config.GetStringField("data_key_ok", "")); !r) return r;
  // ParseReadMode returns a Result of another type, so its error has to be wrapped anew.
  if (auto r = ParseReadMode(config); !r) return std::unexpected(r.error());
  // The value tested is the one GetIntField yields: 2.9 counts as 2, and a text such as "5" falls
  // back to 1000 and passes.
  int64_t limit = config.GetIntField("limit", 1000);
  if (limit < 1 || limit > 1000) return Fail("limit must be between 1 and 1000");
  return {};
}

nodespec::NodeSpec NodeStoreList::Spec() const {
  nodespec::NodeSpec spec = StoreNodeSpec("kv_keys", "KV Keys", "Retrieve KV store keys by prefix");
  spec.AddField(PrefixField());
  spec.AddField(ReadModeField());
  spec.AddField(nodespec::NewIntField("limit")
                    .SetName("Limit")
                    .SetDescription("Maximum number of keys to return. Defaults the maximum of 1000.")
                    .SetDefault(int64_t{1000})
                    .SetOrder(4));
  spec.AddField(nodespec::NewBoolField("keys_only")
                    .SetName("Output keys directly")
                    .SetDescription("When true, this node always produces an array of keys directly, which will be "
                                    "empty if a read error occurs")
                    .SetDefault(false)
                    .SetOrder(10));
  spec.AddField(nodespec::NewStringField("data_key_ok")
                    .SetName("Data store key: OK")
                    .SetDescription("If given, add the status of the get operation to the flow's data store in "
                                    "this key. true=found, otherwise false. Accepts letters and underscores")
                    .SetDefault("")
                    .SetOrder(20)
                    .EnableExpressions());
  return spec;
}

Result<void> NodeStoreList::RunWithContext(nodespec::TNodeRunContext ctx) {
  // The move has to come first, since the reference below points into the member and not into the
  // parameter.
  Ctx = std::move(ctx);
  const nodespec::TNodeConfig& c = Ctx.Config;
  if (auto r = CheckConfig(c); !r) return r;
  if (!Ctx.EngineCtx.StoreKeys) return Fail("engine facility StoreKeys is not available");
  Prefix = ReadPrefix(c);
  ReadMode = c.GetStringField("read_mode", "");
  // Qualified because the member ReadMode, a string, hides the type of that name inside the class.
  x_store_get::ReadMode flags = ParseReadMode(c).value();  // checked above
  Persist = flags.Persist;
  NoCache = flags.NoCache;
  Limit = c.GetIntField("limit", 1000);
  KeysOnly = c.GetBoolField("keys_only", false);
  DataKeyOk = c.GetStringField("data_key_ok", "");

  // Marks the status as false before the store is asked; it turns true only after a successful
  // listing.
  Record(Ctx, DataKeyOk, false);
  Json out = {{"ok", false}, {"keys", Json::array()}};
  auto keys = Ctx.EngineCtx.StoreKeys(Prefix, Persist, NoCache, Limit);
  if (!keys) {
    Record(Ctx, DataKeyOk, false);
    // A bare array has no room for the message, so with keys_only the port alone tells a failed
    // listing from an empty one.
    if (KeysOnly) return Emit(Ctx, "error", Json::array());
    out["error"] = keys.error().message;
    return Emit(Ctx, "error", out);
  }
  Record(Ctx, DataKeyOk, true);
  // An answer without a list is still a success, and it stays distinct from an empty list, which
  // gives [].
  Json list = keys->has_value() ? Json(**keys) : Json();  // no list: null
  if (KeysOnly) return Emit(Ctx, "out", list);
  out["ok"] = true;
  out["keys"] = std::move(list);
  return Emit(Ctx, "out", out);
}

}  // namespace quelta::nodes::x_store_keys
