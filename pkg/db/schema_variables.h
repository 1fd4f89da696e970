#pragma once
// Table `variables`: the server variables that flows read.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// The pattern every variable key must match.
inline constexpr std::string_view kVariableKeyPattern = "^[a-zA-Z0-9_\\-]{1,255}$";

// One variable row. A plain value.
struct SchemaVariables {
  Uuid Id;
  std::string Key;
  std::string Value;
  bool IsSecret = false;  // masked in API answers
  std::string Description;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  // Refuses a key that does not match kVariableKeyPattern with
  // "variable key must match pattern: ^[a-zA-Z0-9_\-]{1,255}$".
  Result<void> validateKey() const;

  static constexpr std::string_view TableName() { return "variables"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaVariables::Id, kHasDefault),
                      Col("key", &SchemaVariables::Key),
                      Col("value", &SchemaVariables::Value),
                      Col("is_secret", &SchemaVariables::IsSecret, kHasDefault),
                      Col("description", &SchemaVariables::Description, kDefaultNull),
                      Col("created_at", &SchemaVariables::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaVariables::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaVariables::Id),
                      utils::Field("key", &SchemaVariables::Key),
                      utils::Field("value", &SchemaVariables::Value),
                      utils::Field("is_secret", &SchemaVariables::IsSecret),
                      utils::Field("description", &SchemaVariables::Description),
                      utils::Field("created_at", &SchemaVariables::CreatedAt),
                      utils::Field("updated_at", &SchemaVariables::UpdatedAt)};
  }
};

// Create: validateKey. Update: validateKey, then stamp.
Result<void> BeforeCreate(Handle& h, SchemaVariables& v);
Result<void> BeforeUpdate(Handle& h, SchemaVariables& v);

// Every variable, secret ones first, each group by key.
Result<std::vector<SchemaVariables>> ListVariables(Handle& h);
// Whether a variable other than `except` (the zero UUID: any variable) has this key.
Result<bool> VariableKeyTaken(Handle& h, std::string_view key, const Uuid& except);

// ---- Secret values at rest ----
//
// With a sealing key (the secret_variables_key setting), the value of a secret
// variable is stored sealed (utils::SealSecret); values stored in clear, before a key
// was set or while none is, stay readable as they are. Non-secret values are always
// stored in clear.

// Seals the value of a secret variable under `key` unless it is sealed already; leaves
// every other record (and every record when `key` is empty) as it is.
Result<void> SealSecretValue(SchemaVariables& v, std::string_view key);
// The clear value of a stored variable: a sealed secret value opened with `key`, any
// other value as stored. Fails with "secret variable %s cannot be decrypted: %s" (wrong
// key, damaged text, or no key set).
Result<std::string> ClearValue(const SchemaVariables& v, std::string_view key);

// All variables as key -> clear value, read in ascending key order, sealed secret
// values opened with `key`. Without a handle: an empty map and no error. A failed
// query or a value that cannot be opened gives "[db.GetVarsAsMap] failed: %s".
Result<std::map<std::string, std::string>> GetVarsAsMap(Handle* h, std::string_view key = {});

}  // namespace quelta::db
