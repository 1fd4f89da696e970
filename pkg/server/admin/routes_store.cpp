// The key-value store as the editor sees it: prefixes with their item counts, a
// paged and filtered list of items (never their values), one item, deletion. A
// delete also drops the item's cache entry, so running flows stop reading it.

#include <mutex>

#include "pkg/db/schema_store.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::server {

namespace {

// Prefixes shorter than this are refused by the item list.
constexpr size_t kMinListPrefixBytes = 4;

}  // namespace

void handleRouteStorePrefixes(RouteServices& s, httpserver::Context& c) {
  auto counts = db::CountStorePrefixes(*s.Db);
  if (!counts) return SendApiError(c.response, 404, "Error " + QueryFailure("[stores] prefixes", counts.error()));
  SendRecordList(c.response, 200, *counts);
}

void handleRouteStoreItems(RouteServices& s, httpserver::Context& c) {
  const std::string prefix = c.request.Query("prefix").value_or("");
  if (prefix.size() < kMinListPrefixBytes) return SendApiError(c.response, 422, "missing or invalid prefix");
  if (utils::IsReservedStorePrefix(prefix)) return SendApiError(c.response, 422, "prefix not allowed");
  const std::string pattern = db::StoreKeyPattern(c.request.Query("key").value_or(""));
  auto rows = db::ListStoreItems(*s.Db, prefix, pattern, QueryInt(c.request, "page", 1));
  if (!rows) {
    QueryFailure("[stores] items", rows.error());
    return SendApiError(c.response, 500, "Failed to list store items");
  }
  SendRecordList(c.response, 200, *rows);
}

void handleRouteStoreItemtGet(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  auto item = db::StoreGetLiveById(*s.Db, *id);
  if (!item && db::IsNotFound(item.error())) return SendApiError(c.response, 404, "Not found/expired");
  if (!item)
    return SendApiError(c.response, 422, "Failed to fetch store item: " + QueryFailure("[stores] get", item.error()));
  SendRecord(c.response, 200, *item);
}

void handleRouteStoreItemDelete(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  auto item = db::FindById<db::SchemaStore>(*s.Db, id->ToString(), {"id", "prefix", "key"});
  if (!item) {
    if (db::IsNotFound(item.error())) return c.response.SendStatus(404);
    QueryFailure("[stores] delete", item.error());
    return c.response.SendStatus(500);
  }
  if (utils::IsReservedStorePrefix(item->Prefix)) return SendApiError(c.response, 422, "reserved prefix");
  auto n = s.Store.WriteStoreItem(item->Prefix, item->Key,
                                 [&] { return db::DeleteById<db::SchemaStore>(*s.Db, id->ToString()); });
  if (!n)
    return SendApiError(c.response, 422, "Failed to delete store item: " + QueryFailure("[stores] delete", n.error()));
  if (*n != 1) return c.response.SendStatus(500);
  c.response.SendStatus(200);
}

}  // namespace quelta::server
