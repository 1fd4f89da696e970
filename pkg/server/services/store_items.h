#pragma once
// The StoreItemService: the key-value store as the editor sees it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_store.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// Owns the editor's reads of the key-value items (prefixes with their counts, a
// paged and filtered list without values, one item) and their deletion, which
// drops the item's cache entry, so running flows stop reading it. Reserved
// prefixes are refused. Holds no state of its own; shared by every handler thread.
class StoreItemService {
 public:
  StoreItemService(std::shared_ptr<db::Pool> db, StoreCache& store);

  Outcome<std::vector<db::StorePrefixCount>> Prefixes();
  // The items of `prefix` (at least 4 bytes, not reserved) whose keys match `key`.
  Outcome<std::vector<db::StoreItemRow>> Items(const std::string& prefix, const std::string& key, std::int64_t page);
  // The item `id` while it lives.
  Outcome<db::SchemaStore> Get(const db::Uuid& id);
  Outcome<void> Delete(const db::Uuid& id);

 private:
  const std::shared_ptr<db::Pool> db_;
  StoreCache& store_;
};

}  // namespace quelta::server
