#pragma once
// Table `variables`: the server variables that flows read.

#include <map>
#include <string>
#include <string_view>
#include <tuple>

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

// All variables as key -> value, read in ascending key order. Without a handle: an
// empty map and no error. A failed query gives "[db.GetVarsAsMap] failed: %s".
Result<std::map<std::string, std::string>> GetVarsAsMap(Handle* h);

}  // namespace quelta::db
