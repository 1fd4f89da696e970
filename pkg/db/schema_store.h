#pragma once
// Table `store`: the persistent items of the key-value store, named by prefix
// and key.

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

// The number of live items of one prefix (a query's result row).
struct StorePrefixCount {
  std::string Prefix;
  int Items = 0;

  static constexpr std::string_view TableName() { return "store"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("prefix", &StorePrefixCount::Prefix), Col("items", &StorePrefixCount::Items)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("prefix", &StorePrefixCount::Prefix), utils::Field("items", &StorePrefixCount::Items)};
  }
};

// Every prefix but the reserved ones that has live items, with their count, by prefix.
Result<std::vector<StorePrefixCount>> CountStorePrefixes(Handle& h);

// One row of the item list: the item without its value, with the names of the flows
// that created and last updated it (empty when it records none or the flow is gone).
struct StoreItemRow {
  Uuid Id;
  std::string Prefix;
  std::string Key;
  std::string Val;  // always empty: the list never carries values
  std::optional<utils::TimePoint> ExpiresAt;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;
  std::string CreatedFlowId;
  std::string CreatedFlowName;
  std::string UpdatedFlowId;
  std::string UpdatedFlowName;

  static constexpr std::string_view TableName() { return "store"; }
  static constexpr auto DbColumns() {
    using R = StoreItemRow;
    return std::tuple{Col("id", &R::Id), Col("prefix", &R::Prefix), Col("key", &R::Key),
                      Col("expires_at", &R::ExpiresAt), Col("created_at", &R::CreatedAt),
                      Col("updated_at", &R::UpdatedAt), Col("created_flow_id", &R::CreatedFlowId),
                      Col("created_flow_name", &R::CreatedFlowName), Col("updated_flow_id", &R::UpdatedFlowId),
                      Col("updated_flow_name", &R::UpdatedFlowName)};
  }
  static constexpr auto JsonFields() {
    using R = StoreItemRow;
    return std::tuple{utils::Field("id", &R::Id),
                      utils::Field("prefix", &R::Prefix),
                      utils::Field("key", &R::Key),
                      utils::Field("val", &R::Val),
                      utils::Field("expires_at", &R::ExpiresAt),
                      utils::Field("created_at", &R::CreatedAt),
                      utils::Field("updated_at", &R::UpdatedAt),
                      utils::Field("created_flow_id", &R::CreatedFlowId),
                      utils::Field("created_flow_name", &R::CreatedFlowName),
                      utils::Field("updated_flow_id", &R::UpdatedFlowId),
                      utils::Field("updated_flow_name", &R::UpdatedFlowName)};
  }
};

// Rows of the item list a page holds.
inline constexpr std::int64_t kStoreItemPageSize = 30;

// The LIKE pattern of a key filter: "*" when the filter is empty, every "*" a "%".
// "%" and "_" typed by the user stay wildcards; a backslash is an ordinary character.
std::string StoreKeyPattern(std::string_view key);
// The live items of exactly `prefix` whose key matches `pattern` (a LIKE pattern,
// compared without regard to case), by key, kStoreItemPageSize a page (pages below 1
// read as 1).
Result<std::vector<StoreItemRow>> ListStoreItems(Handle& h, std::string_view prefix, std::string_view pattern,
                                                 std::int64_t page);
// The item with id `id` unless it has expired; "record not found" otherwise.
Result<SchemaStore> StoreGetLiveById(Handle& h, const Uuid& id);

}  // namespace quelta::db
