/*
 * Serves the editor's requests on key-value items, turning each database failure into a refusal
 * with a status and its words. Reads go straight to the database, while a deletion runs through
 * the store cache. The list is refused before it reaches the database when its prefix is unfit.
 * Deletion has to read the item first, since the request names just an id.
 */
#include "pkg/server/services/store_items.h"

#include "pkg/db/record.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::server {

namespace {

// The words of the store endpoints' answers.
namespace store_words {
constexpr std::string_view kPrefixesFailed = "Error ";
constexpr std::string_view kBadPrefix = "missing or invalid prefix";
constexpr std::string_view kPrefixNotAllowed = "prefix not allowed";
constexpr std::string_view kListFailed = "Failed to list store items";
constexpr std::string_view kNotFoundOrExpired = "Not found/expired";
constexpr std::string_view kFetchFailed = "Failed to fetch store item: ";
constexpr std::string_view kReservedPrefix = "reserved prefix";
constexpr std::string_view kDeleteFailed = "Failed to delete store item: ";
}  // namespace store_words

// Prefixes shorter than this are refused by the item list.
constexpr size_t kMinListPrefixBytes = 4;

}  // namespace

StoreItemService::StoreItemService(std::shared_ptr<db::Pool> db, StoreCache& store)
    : db_(std::move(db)), store_(store) {}

Outcome<std::vector<db::StorePrefixCount>> StoreItemService::Prefixes() {
  auto counts = db::CountStorePrefixes(*db_);
  if (!counts) return RefuseWithFailure(404, store_words::kPrefixesFailed, "[stores] prefixes", counts.error());
  return std::move(*counts);
}

Outcome<std::vector<db::StoreItemRow>> StoreItemService::Items(const std::string& prefix, const std::string& key,
                                                               std::int64_t page) {
  // The size is counted in bytes: "abc" is refused here, while "abcd" goes on to the reserved
  // check.
  if (prefix.size() < kMinListPrefixBytes) return Refuse(422, store_words::kBadPrefix);
  if (utils::IsReservedStorePrefix(prefix)) return Refuse(422, store_words::kPrefixNotAllowed);
  auto rows = db::ListStoreItems(*db_, prefix, db::StoreKeyPattern(key), page);
  if (!rows) return RefuseWith(500, store_words::kListFailed, "[stores] items", rows.error());
  return std::move(*rows);
}

Outcome<db::SchemaStore> StoreItemService::Get(const db::Uuid& id) {
  auto item = db::StoreGetLiveById(*db_, id);
  // An absent or expired item is an expected answer and is not logged here; the next line handles
  // reads that really failed.
  if (!item && db::IsNotFound(item.error())) return Refuse(404, store_words::kNotFoundOrExpired);
  if (!item) return RefuseWithFailure(422, store_words::kFetchFailed, "[stores] get", item.error());
  return std::move(*item);
}

Outcome<void> StoreItemService::Delete(const db::Uuid& id) {
  // Three columns are enough: the prefix for the reserved check, and the prefix and key to name
  // the cache entry. The value is not loaded.
  auto item = db::FindById<db::SchemaStore>(*db_, id.ToString(), {"id", "prefix", "key"});
  if (!item) {
    if (db::IsNotFound(item.error())) return Refuse(404, "", RefusalForm::kStatusOnly);
    QueryFailure("[stores] delete", item.error());  // logged only
    return Refuse(500, "", RefusalForm::kStatusOnly);
  }
  if (utils::IsReservedStorePrefix(item->Prefix)) return Refuse(422, store_words::kReservedPrefix);
  // The row is deleted inside the cache's write call, so the cache knows which entry the change
  // touches. Deleting directly through db_ would leave running flows reading the cached value.
  auto n = store_.WriteStoreItem(item->Prefix, item->Key,
                                 [&] { return db::DeleteById<db::SchemaStore>(*db_, id.ToString()); });
  if (!n) return RefuseWithFailure(422, store_words::kDeleteFailed, "[stores] delete", n.error());
  // The row was found above, so a count of 0 means it went away in between.
  if (*n != 1) return Refuse(500, "", RefusalForm::kStatusOnly);
  return {};
}

}  // namespace quelta::server
