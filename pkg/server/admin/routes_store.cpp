// The key-value store as the editor sees it. The rules and the deletion with its
// cache drop are StoreItemService's. The ids of the single-item routes must be
// canonical UUIDs.

#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

void handleRouteStorePrefixes(RouteServices& s, httpserver::Context& c) {
  AnswerList(c.response, 200, s.StoreItems.Prefixes());
}

void handleRouteStoreItems(RouteServices& s, httpserver::Context& c) {
  AnswerList(c.response, 200,
             s.StoreItems.Items(c.request.Query("prefix").value_or(""), c.request.Query("key").value_or(""),
                                QueryInt(c.request, "page", 1)));
}

void handleRouteStoreItemtGet(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  AnswerRecord(c.response, 200, s.StoreItems.Get(*id));
}

void handleRouteStoreItemDelete(RouteServices& s, httpserver::Context& c) {
  auto id = CanonicalPathId(c);
  if (!id) return SendApiError(c.response, 422, "Invalid id");
  AnswerDone(c.response, s.StoreItems.Delete(*id));
}

}  // namespace quelta::server
