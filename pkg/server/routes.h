#pragma once
// The route handlers of the two HTTP applications and the answer conventions of
// the admin API. Each handler takes the server and the request context, writes
// its own answer and returns nothing; the route tables (routes.cpp) bind them to
// the one Server. Handlers may run on many worker threads at once: they share
// only the Server, which guards itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/uuid.h"
#include "pkg/httpserver/context.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/static_files.h"
#include "pkg/server/server.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::server {

// The admin application's route table as the server registers it, in order, for
// listings and checks (the reliability suite calls every admin route with bad tokens).
std::vector<httpserver::RouteInfo> AdminRoutes();

// ---- Answer conventions (routes_api.cpp) ----

// The error body of the HTTP API: {"error": message}.
void SendApiError(httpserver::Response& res, int status, std::string_view message);
// 503 {"error": "database unavailable"}: a read failed because the database
// could not be reached, so whether its row exists is unknown.
void SendDatabaseUnavailable(httpserver::Response& res);
// An answer whose body is `message` as one JSON string value.
void SendJsonString(httpserver::Response& res, int status, std::string_view message);
// A JSON answer of any value; a value with no JSON form answers 500.
void SendJsonValue(httpserver::Response& res, int status, const Json& value);
// Reads a request body by its content type: JSON bodies as their value, form
// bodies as an object of text fields, XML bodies as an object of the root
// element's children (texts, nested objects, lists for repeated names). Fails
// with "Unprocessable Entity" for any other content type, or with the decoder's
// error text.
Result<Json> ReadBody(const httpserver::Request& req);
// The integer query value `name`, or `fallback` when it is absent or no integer.
std::int64_t QueryInt(const httpserver::Request& req, std::string_view name, std::int64_t fallback);
// The path parameter "id" as a UUID in any spelling the UUID reader accepts, or
// nothing: an id that is no UUID finds no row and never reaches the database.
std::optional<db::Uuid> PathId(const httpserver::Context& c);
// The same, but only the canonical 36-character lower-case form.
std::optional<db::Uuid> CanonicalPathId(const httpserver::Context& c);
// The text of a failed query for an answer: "record not found" for a missing row,
// "query failed" for any other database error, which is logged (with `what`) instead
// of being shown.
std::string QueryFailure(std::string_view what, const Error& err);

// ---- Log-in, bearer check, refresh (routes_auth.cpp) ----

void handleRouteAuthenticate(Server& s, httpserver::Context& c);
// The bearer-token check in front of every "/api/admin" route: sets the
// request-local "token" (std::string) and "uid" (db::Uuid), or answers 401.
void handleBearerCheck(Server& s, httpserver::Context& c);
void handleRouteTokenRefresh(Server& s, httpserver::Context& c);

// ---- Inbound webhook and link runs (routes_webhook.cpp) ----

void handleRouteWebhookInbound(Server& s, httpserver::Context& c);
void handleRouteLinkPage(Server& s, httpserver::Context& c);
void handleRouteUiClient(Server& s, httpserver::Context& c);

// ---- Flow endpoints (routes_flow.cpp) ----

void handleRouteFlowList(Server& s, httpserver::Context& c);
void handleRouteFlowGet(Server& s, httpserver::Context& c);
void handleRouteFlowValidate(Server& s, httpserver::Context& c);
void handleRouteFlowCreate(Server& s, httpserver::Context& c);
void handleRouteFlowUpdate(Server& s, httpserver::Context& c);
void handleRouteFlowDelete(Server& s, httpserver::Context& c);
void handleRouteFlowActivate(Server& s, httpserver::Context& c);
void handleRouteFlowDeactivate(Server& s, httpserver::Context& c);
void handleRouteFlowGetUpstreamFlows(Server& s, httpserver::Context& c);
void handleRouteFlowSearchNodes(Server& s, httpserver::Context& c);
void handleRouteFlowTest(Server& s, httpserver::Context& c);

// ---- Link and webhook endpoints (routes_link.cpp) ----

void handleRouteLinkList(Server& s, httpserver::Context& c);
void handleRouteLinkCreate(Server& s, httpserver::Context& c);
void handleRouteLinkGet(Server& s, httpserver::Context& c);
void handleRouteLinkUpdate(Server& s, httpserver::Context& c);
void handleRouteLinkDelete(Server& s, httpserver::Context& c);
void handleRouteWebhookList(Server& s, httpserver::Context& c);
void handleRouteWebhookCreate(Server& s, httpserver::Context& c);
void handleRouteWebhookGet(Server& s, httpserver::Context& c);
void handleRouteWebhookUpdate(Server& s, httpserver::Context& c);
void handleRouteWebhookDelete(Server& s, httpserver::Context& c);

// ---- Server information and node catalogue (routes_server_info.cpp) ----

void handleRouteAdminServerInfo(Server& s, httpserver::Context& c);
void handleRouteSpecAll(Server& s, httpserver::Context& c);

// ---- Stored events (routes_event.cpp) ----

void handleRouteEventTypes(Server& s, httpserver::Context& c);
void handleRouteEventList(Server& s, httpserver::Context& c);
void handleRouteEventGet(Server& s, httpserver::Context& c);
void handleRouteEventDelete(Server& s, httpserver::Context& c);

// ---- Key-value store items (routes_store.cpp) ----

void handleRouteStorePrefixes(Server& s, httpserver::Context& c);
void handleRouteStoreItems(Server& s, httpserver::Context& c);
void handleRouteStoreItemtGet(Server& s, httpserver::Context& c);
void handleRouteStoreItemDelete(Server& s, httpserver::Context& c);

// ---- Users and variables (routes_user.cpp, routes_variable.cpp) ----

void handleRouteUserList(Server& s, httpserver::Context& c);
void handleRouteUserCreate(Server& s, httpserver::Context& c);
void handleRouteUserGet(Server& s, httpserver::Context& c);
void handleRouteUserUpdate(Server& s, httpserver::Context& c);
void handleRouteUserDelete(Server& s, httpserver::Context& c);
void handleRouteVarList(Server& s, httpserver::Context& c);
void handleRouteVarCreate(Server& s, httpserver::Context& c);
void handleRouteVarGet(Server& s, httpserver::Context& c);
void handleRouteVarUpdate(Server& s, httpserver::Context& c);
void handleRouteVarDelete(Server& s, httpserver::Context& c);

// ---- Schedule and event-trigger endpoints (routes_trigger.cpp) ----

void handleRouteTriggerEventList(Server& s, httpserver::Context& c);
void handleRouteTriggerEventCreate(Server& s, httpserver::Context& c);
void handleRouteTriggerEventGet(Server& s, httpserver::Context& c);
void handleRouteTriggerEventUpdate(Server& s, httpserver::Context& c);
void handleRouteTriggerEventDelete(Server& s, httpserver::Context& c);
void handleRouteTriggerScheduleListCron(Server& s, httpserver::Context& c);
void handleRouteTriggerScheduleListOnce(Server& s, httpserver::Context& c);
void handleRouteTriggerScheduleCreate(Server& s, httpserver::Context& c);
void handleRouteTriggerScheduleGet(Server& s, httpserver::Context& c);
void handleRouteTriggerScheduleUpdate(Server& s, httpserver::Context& c);
void handleRouteTriggerScheduleDelete(Server& s, httpserver::Context& c);

// ---- Embedded browser clients (routes_static.cpp) ----

// Finders over the editor tree (dist/) and the web-flow client tree (dist_ui/),
// rooted at the tree: an empty tree while the program holds none.
httpserver::FileFinder EditorTreeFinder();
httpserver::FileFinder ClientTreeFinder();

}  // namespace quelta::server
