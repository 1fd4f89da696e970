/*
 * Supplies the checks, field definitions and output helpers that the key-value nodes have in
 * common. A node's CheckConfig passes its settings to the checks, which return the first problem
 * as a message. Its run then turns the read mode into flags, notes its status with Record and
 * finishes with Emit. Nothing here keeps state between calls, so the node instance holds all that
 * belongs to one execution.
 */
#include "pkg/nodes/x_store_get/store_rules.h"

#include <chrono>

#include "pkg/data/constructors.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::nodes::x_store_get {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale, and bytes outside ASCII are
// refused even where char is signed.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether every character of `text` passes `ok` and its length is in [min, max].
template <class Pred>
bool Matches(std::string_view text, size_t min, size_t max, Pred ok) {
  // Lengths are in bytes. Testing them first also bounds the loop for very long input.
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

}  // namespace

// A prefix that is present but empty stays empty rather than becoming "global", and CheckPrefix
// then refuses it.
std::string ReadPrefix(const nodespec::TNodeConfig& config) { return config.GetStringField("prefix", "global"); }

Result<void> CheckPrefix(const std::string& prefix) {
  if (prefix.empty()) return Fail("prefix required");
  // No capital letters here, unlike in keys: "Global" is refused as a prefix but is a valid key.
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'; };
  if (!Matches(prefix, 4, 40, ok)) return Fail(R"(invalid prefix (^[a-z0-9_\-\.]{4,40}$))");
  // Needed after the pattern check because a reserved name such as "__web" fits the pattern.
  if (utils::IsReservedStorePrefix(prefix)) return Fail("sorry, this prefix is reserved for internal use: " + prefix);
  return {};
}

// Gives a bool and no message, because the nodes word a bad key themselves and report it on their
// "error" port.
bool IsValidKey(std::string_view key) {
  return Matches(key, 1, 100, [](char c) { return IsAlnum(c) || c == '_' || c == '-' || c == '.'; });
}

// The setting serves only to build the message; the name is what is checked. Names are narrower
// than keys: "a-b" is a valid key but not a valid name.
Result<void> CheckDataKey(std::string_view setting, const std::string& name) {
  if (name.empty() || Matches(name, 1, 100, [](char c) { return IsAlnum(c) || c == '_'; })) return {};
  return Fail("invalid " + std::string(setting));
}

Result<ReadMode> ParseReadMode(const nodespec::TNodeConfig& config) {
  // An absent mode becomes the empty text and ends in the failure below, so the default in
  // ReadModeField is not applied here.
  std::string mode = config.GetStringField("read_mode", "");
  // The braces fill Persist, then NoCache. The cache modes leave NoCache false and differ in
  // whether persistent items are consulted.
  if (mode == "cache_then_db") return ReadMode{true, false};
  if (mode == "only_db") return ReadMode{true, true};
  if (mode == "only_cache") return ReadMode{false, false};
  return Fail("invalid read mode");
}

void Record(const nodespec::TNodeRunContext& ctx, const std::string& name, Json value) {
  if (name.empty() || !ctx.EngineCtx.StoreData) return;
  // A value decoded from JSON always has a JSON form, so Set cannot refuse it.
  (void)ctx.EngineCtx.StoreData->Set(name, std::move(value));
}

// Returns a Result so that a node can end its run with it; a problem reported on "error" therefore
// still counts as a successful run.
Result<void> Emit(const nodespec::TNodeRunContext& ctx, const std::string& port, const Json& object) {
  ctx.OutputFn(port, data::FromJsonInterfaceMustParse(data::kOriginNode, object));
  return {};
}

// With a flag off the member is left out, not set to null. The key and prefix are written as they
// are, without a check.
void AddKeyAndPrefix(Json& object, bool emitKey, const std::string& key, bool emitPrefix, const std::string& prefix) {
  if (emitKey) object["_key"] = key;
  if (emitPrefix) object["_prefix"] = prefix;
}

nodespec::NodeSpec StoreNodeSpec(std::string type, std::string name, std::string description) {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec(std::move(type), "0", std::move(name), std::move(description));
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", "Default error"));
  return spec;
}

// The default and the pattern in the description repeat what ReadPrefix and CheckPrefix apply, so
// they have to change together.
nodespec::TField PrefixField() {
  return nodespec::NewStringField("prefix")
      .SetName("Key prefix")
      .SetDescription("Defaults to \"global\" if not specified. Keys are unique per prefix. 4-40 characters of "
                      "a-z, 0-9, underscores, hyphens and periods.")
      .SetDefault("global")
      .SetOrder(2);
}

// The option values must stay equal to the texts that ParseReadMode compares.
nodespec::TField ReadModeField() {
  return nodespec::NewOptionsField("read_mode")
      .SetName("Read Mode")
      .SetDescription("How to retrieve the store item. Note that for non-persistent store items, the server's "
                      "maximum cache lifetime is " +
                      utils::FormatDuration(std::chrono::hours(24)))
      .SetRequired(true)
      .SetDefault("cache_then_db")
      .SetOrder(3)
      .AddOption("Cache then database", "cache_then_db", "")
      .AddOption("Database only (ignore cache)", "only_db", "")
      .AddOption("Cache only (ignore database)", "only_cache", "");
}

nodespec::TField EmitKeyField() {
  return nodespec::NewBoolField("emit_key")
      .SetName("Output key value")
      .SetDescription("When enabled, the output includes the key")
      .SetDefault(false)
      .SetOrder(40);
}

nodespec::TField EmitPrefixField() {
  return nodespec::NewBoolField("emit_prefix")
      .SetName("Output prefix value")
      .SetDescription("When enabled, the output includes the prefix")
      .SetDefault(false)
      .SetOrder(41);
}

}  // namespace quelta::nodes::x_store_get
