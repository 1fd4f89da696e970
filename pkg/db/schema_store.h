#pragma once
// Table `store`: the persistent items of the key-value store, named by prefix
// and key.

#include <array>
#include <optional>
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

// Prefixes the server keeps for itself; key listings from the table leave them out.
inline constexpr std::array<std::string_view, 4> kReservedStorePrefixes = {"__qlt", "__int", "__flow", "__web"};

// One key-value item. A plain value.
struct SchemaStore {
  Uuid Id;
  std::string Prefix;
  std::string Key;
  RawJson Val;  // as the database normalises it
  std::optional<utils::TimePoint> ExpiresAt;  // absent: never expires
  std::optional<Uuid> CreatedFlowId;
  std::optional<Uuid> UpdatedFlowId;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  static constexpr std::string_view TableName() { return "store"; }
  static constexpr auto DbColumns() {
    using R = SchemaStore;
    return std::tuple{Col("id", &R::Id, kHasDefault),
                      Col("prefix", &R::Prefix),
                      Col("key", &R::Key),
                      Col("val", &R::Val),
                      Col("expires_at", &R::ExpiresAt, kDefaultNull),
                      Col("created_flow_id", &R::CreatedFlowId, kDefaultNull),
                      Col("updated_flow_id", &R::UpdatedFlowId, kDefaultNull),
                      Col("created_at", &R::CreatedAt, kHasDefault),
                      Col("updated_at", &R::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    using R = SchemaStore;
    return std::tuple{utils::Field("id", &R::Id),
                      utils::Field("prefix", &R::Prefix),
                      utils::Field("key", &R::Key),
                      utils::Field("val", &R::Val),
                      utils::Field("expires_at", &R::ExpiresAt),
                      utils::Field("created_flow_id", &R::CreatedFlowId),
                      utils::Field("updated_flow_id", &R::UpdatedFlowId),
                      utils::Field("created_at", &R::CreatedAt),
                      utils::Field("updated_at", &R::UpdatedAt)};
  }
};

// Create: nothing. Update: stamps UpdatedAt.
Result<void> BeforeUpdate(Handle& h, SchemaStore& item);

// Inserts the item (prefix, key) with `value_json` as val, `expires_at` (null when
// absent) and `flow_id` as both created and updated flow; when the pair exists,
// replaces val and expires_at, sets updated_at = now() and updated_flow_id, and
// keeps created_flow_id and created_at. Gives the rows written (1), or the
// database's error (a value that is no JSON is refused by it).
Result<std::int64_t> StoreUpsert(Handle& h, std::string_view prefix, std::string_view key,
                                 std::string_view value_json, const std::optional<utils::TimePoint>& expires_at,
                                 const Uuid& flow_id);
// The item (prefix, key) unless it has expired (expires_at null or later than
// now()); "record not found" otherwise.
Result<SchemaStore> StoreGetLive(Handle& h, std::string_view prefix, std::string_view key);
// Up to `limit` keys of `prefix` that have not expired, ascending; nothing for a
// reserved prefix.
Result<std::vector<std::string>> StoreKeysLive(Handle& h, std::string_view prefix, std::int64_t limit);
// Deletes the item (prefix, key); gives the rows deleted (0 is no error).
Result<std::int64_t> StoreDelete(Handle& h, std::string_view prefix, std::string_view key);
// Retention: deletes the items whose expires_at is not later than now().
Result<std::int64_t> DeleteExpiredStoreItems(Handle& h);

}  // namespace quelta::db
