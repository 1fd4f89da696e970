#pragma once
// What the four key-value node types (kv_get here, kv_set, kv_rm, kv_keys)
// share: the checks of prefix, key and data-store names, the read modes, the
// shared fields, the recording into the data store and the emission of the
// output object.

#include <string>
#include <string_view>

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_store_get {

// Largest JSON text a node stores or uses as a default, in bytes.
inline constexpr size_t kMaxJsonBytes = 5120;

// The prefix setting: its text, or "global" when absent or not a text.
std::string ReadPrefix(const nodespec::TNodeConfig& config);

// "prefix required" (empty), "invalid prefix (^[a-z0-9_\-\.]{4,40}$)", or
// "sorry, this prefix is reserved for internal use: <prefix>" for "__int",
// "__qlt", "__flow" and "__web" (exact match).
Result<void> CheckPrefix(const std::string& prefix);

// Whether `key` matches ^[a-zA-Z0-9_\-.]{1,100}$.
bool IsValidKey(std::string_view key);

// No error for an empty name (no recording) or one matching
// ^[a-zA-Z0-9_]{1,100}$; else "invalid <setting>" ("invalid data_key_ok").
Result<void> CheckDataKey(std::string_view setting, const std::string& name);

// The flags that a read mode gives StoreGet and StoreKeys.
struct ReadMode {
  bool Persist = true;
  bool NoCache = false;
};

// "cache_then_db", "only_db" or "only_cache"; anything else (absent too)
// fails with "invalid read mode".
Result<ReadMode> ParseReadMode(const nodespec::TNodeConfig& config);

// Writes `value` under `name` into the context's data store copy, when the
// name is not empty and the context has a data store.
void Record(const nodespec::TNodeRunContext& ctx, const std::string& name, Json value);

// Emits `object` on `port` as a new envelope of origin "node"; returns no error.
Result<void> Emit(const nodespec::TNodeRunContext& ctx, const std::string& port, const Json& object);

// Adds "_key" and "_prefix" to an output object as the flags ask.
void AddKeyAndPrefix(Json& object, bool emitKey, const std::string& key, bool emitPrefix, const std::string& prefix);

// A spec with the identity, all modes and the ports "in", "out", "error".
nodespec::NodeSpec StoreNodeSpec(std::string type, std::string name, std::string description);

// The shared fields.
nodespec::TField PrefixField();
nodespec::TField ReadModeField();
nodespec::TField EmitKeyField();
nodespec::TField EmitPrefixField();

}  // namespace quelta::nodes::x_store_get
