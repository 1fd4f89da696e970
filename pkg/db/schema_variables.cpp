/*
 * Checks, lists and decodes the rows of `variables`, whose secret values can be stored sealed. The
 * hooks check the key name but do not seal, so SealSecretValue has to be called before a secret is
 * written. ClearValue is its reverse, and GetVarsAsMap applies it to each row.
 */
#include "pkg/db/schema_variables.h"

#include "pkg/db/stamp.h"
#include "pkg/utils/cryption.h"

namespace quelta::db {
namespace {

bool KeyCharacter(char c) {
  // Plain ranges do not depend on the locale, and the bytes of a non-ASCII letter fail them all.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<void> SchemaVariables::validateKey() const {
  // The length is counted in bytes, 1 to 255. The pattern is only quoted in the message, so a
  // change to it must be made in this test as well.
  bool ok = !Key.empty() && Key.size() <= 255;
  for (char c : Key) ok = ok && KeyCharacter(c);
  if (!ok) return Fail("variable key must match pattern: " + std::string(kVariableKeyPattern));
  return {};
}

Result<void> BeforeCreate(Handle&, SchemaVariables& v) { return v.validateKey(); }

Result<void> BeforeUpdate(Handle&, SchemaVariables& v) {
  auto ok = v.validateKey();
  if (!ok) return ok;
  v.UpdatedAt = Now();
  return {};
}

Result<std::vector<SchemaVariables>> ListVariables(Handle& h) {
  return Find<SchemaVariables>(h, "ORDER BY is_secret DESC, \"key\" ASC");
}

Result<bool> VariableKeyTaken(Handle& h, std::string_view key, const Uuid& except) {
  auto n = QueryInt(h, "SELECT count(*) FROM variables WHERE \"key\" = $1 AND id <> $2",
                    {std::string(key), except.ToString()});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<void> SealSecretValue(SchemaVariables& v, std::string_view key) {
  // Skipping a value already sealed lets a loaded secret be saved again; a second seal would
  // remain after ClearValue, which opens one layer.
  if (!v.IsSecret || key.empty() || utils::IsSealedSecret(v.Value)) return {};
  auto sealed = utils::SealSecret(key, v.Value);
  if (!sealed) return std::unexpected(sealed.error());
  v.Value = std::move(*sealed);
  return {};
}

Result<std::string> ClearValue(const SchemaVariables& v, std::string_view key) {
  if (!v.IsSecret || !utils::IsSealedSecret(v.Value)) return v.Value;
  auto opened = key.empty() ? Fail("no secret_variables_key is set") : utils::OpenSecret(key, v.Value);
  if (!opened) return Fail("secret variable " + v.Key + " cannot be decrypted", opened.error());
  return opened;
}

Result<std::map<std::string, std::string>> GetVarsAsMap(Handle* h, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!h) return out;
  // ClearValue needs is_secret to know which values to open, so it must stay in this column list.
  auto rows = Find<SchemaVariables>(*h, "ORDER BY \"key\" ASC", {}, {"key", "value", "is_secret"});
  if (!rows) return Fail("[db.GetVarsAsMap] failed", rows.error());
  for (auto& v : *rows) {
    auto clear = ClearValue(v, key);
    // One secret that cannot be opened fails the whole call; no partial map is returned.
    if (!clear) return Fail("[db.GetVarsAsMap] failed", clear.error());
    out[v.Key] = std::move(*clear);
  }
  return out;
}

}  // namespace quelta::db
