#pragma once
// The VariableService: the server variables that flows read.

#include <memory>
#include <string>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_variables.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// Owns the checks and writes of variable rows. The value of a secret variable is
// masked in every record it gives back, and the mask posted back on update keeps
// the stored value. With the secret_variables_key setting, secret values are
// stored sealed and only the flow runs' variable read opens them. Every write that
// reached the table drops the cached variables map, so the next run reads the new
// values; a refused write drops nothing. Holds no state of its own; shared by
// every handler thread.
class VariableService {
 public:
  // `secretKey`: the key secret values are sealed with (empty: stored in clear).
  VariableService(std::shared_ptr<db::Pool> db, StoreCache& store, std::string secretKey);

  Outcome<std::vector<db::SchemaVariables>> List();
  // Refusals: the key taken or invalid, sealing failing, the write failing.
  Outcome<db::SchemaVariables> Create(db::SchemaVariables rec);
  Outcome<db::SchemaVariables> Get(const db::Uuid& id);
  // Takes key, description, value and secret flag of `posted`. Refusals: no such
  // variable, the key taken or invalid, opening or sealing failing, the write
  // failing.
  Outcome<db::SchemaVariables> Update(const db::Uuid& id, const db::SchemaVariables& posted);
  // 404 (no body) when no row was deleted.
  Outcome<void> Delete(const db::Uuid& id);

 private:
  const std::shared_ptr<db::Pool> db_;
  StoreCache& store_;
  const std::string secretKey_;
};

}  // namespace quelta::server
