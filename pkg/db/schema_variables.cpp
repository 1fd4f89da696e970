#include "pkg/db/schema_variables.h"

#include "pkg/db/stamp.h"

namespace quelta::db {
namespace {

bool KeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<void> SchemaVariables::validateKey() const {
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

Result<std::map<std::string, std::string>> GetVarsAsMap(Handle* h) {
  std::map<std::string, std::string> out;
  if (!h) return out;
  auto rows = Find<SchemaVariables>(*h, "ORDER BY \"key\" ASC", {}, {"key", "value"});
  if (!rows) return Fail("[db.GetVarsAsMap] failed", rows.error());
  for (auto& v : *rows) out[v.Key] = std::move(v.Value);
  return out;
}

}  // namespace quelta::db
