#pragma once
// The route handlers of the two HTTP applications and the answer conventions of
// the admin API. Each handler takes the route services and the request context,
// writes its own answer and returns nothing:
//
//   void handleRouteThingGet(RouteServices& s, httpserver::Context& c);
//
// The route tables (routes.cpp) bind them to the one server's services. Handlers
// may run on many worker threads at once: the services guard themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/uuid.h"
#include "pkg/httpserver/context.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/static_files.h"
#include "pkg/config/server_opts.h"
#include "pkg/db/pool.h"
#include "pkg/engine2/facilities.h"
#include "pkg/server/events.h"
#include "pkg/server/readiness.h"
#include "pkg/server/scheduler.h"
#include "pkg/server/store_cache.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::server {

// What a route handler may use: the server's parts without its life cycle, its
// tasks or its listeners. Records the store caches (flows, variables, webhooks,
// links, key-value items) are written through Store's Write functions; trigger
// writes ask for a sync (Events.SendTriggerSyncRequest, Schedules.SendSyncRequest).
struct RouteServices {
  std::shared_ptr<db::Pool> Db;
  const config::ServerOpts& Opts;
  const std::string& InstanceId;  // set before the server starts, not changed after
  const utils::Clock& Clock;
  StoreCache& Store;
  EventBus& Events;
  ScheduleTriggers& Schedules;
  // The facilities lent to runs (shared, read-only; copy to change one).
  const engine2::TEngine2Facilities& Facilities;
  Readiness Ready;  // for GET /readyz
};

// The admin application's route table as the server registers it, in order, for
// listings and checks (the reliability suite calls every admin route with bad tokens).
std::vector<httpserver::RouteInfo> AdminRoutes();

// ---- Answer conventions (routes_api.cpp) ----

// The error body of the HTTP API: {"error": message}.
void SendApiError(httpserver::Response& res, int status, std::string_view message);
// 503 {"error": "database unavailable"}: a read failed because the database
// could not be reached, so whether its row exists is unknown.
void SendDatabaseUnavailable(httpserver::Response& res);
// The answer to a failed read of the record a path names: 503 as above when the
// database could not be reached, 404 "Not found" otherwise.
void SendRecordNotFound(httpserver::Response& res, const Error& err);
// Answers a failed query: 503 when the database cannot be reached, else
// `status` with `prefix` followed by QueryFailure's text (the database's own
// text goes to the log under `what`, never to the client); an error without a
// database code (a record check of ours) and a missing row keep their own
// words.
void SendQueryFailure(httpserver::Response& res, int status, std::string_view prefix, std::string_view what,
                      const Error& err);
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

void handleRouteAuthenticate(RouteServices& s, httpserver::Context& c);
// The bearer-token check in front of every "/api/admin" route: sets the
// request-local "token" (std::string) and "uid" (db::Uuid), or answers 401.
void handleBearerCheck(RouteServices& s, httpserver::Context& c);
void handleRouteTokenRefresh(RouteServices& s, httpserver::Context& c);

// ---- Inbound webhook and link runs (routes_webhook.cpp) ----

void handleRouteWebhookInbound(RouteServices& s, httpserver::Context& c);
void handleRouteLinkPage(RouteServices& s, httpserver::Context& c);
void handleRouteUiClient(RouteServices& s, httpserver::Context& c);

// ---- Flow endpoints (routes_flow.cpp) ----

void handleRouteFlowList(RouteServices& s, httpserver::Context& c);
void handleRouteFlowGet(RouteServices& s, httpserver::Context& c);
void handleRouteFlowValidate(RouteServices& s, httpserver::Context& c);
void handleRouteFlowCreate(RouteServices& s, httpserver::Context& c);
void handleRouteFlowUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteFlowDelete(RouteServices& s, httpserver::Context& c);
void handleRouteFlowActivate(RouteServices& s, httpserver::Context& c);
void handleRouteFlowDeactivate(RouteServices& s, httpserver::Context& c);
void handleRouteFlowGetUpstreamFlows(RouteServices& s, httpserver::Context& c);
void handleRouteFlowSearchNodes(RouteServices& s, httpserver::Context& c);
void handleRouteFlowTest(RouteServices& s, httpserver::Context& c);

// ---- Link and webhook endpoints (routes_link.cpp) ----

void handleRouteLinkList(RouteServices& s, httpserver::Context& c);
void handleRouteLinkCreate(RouteServices& s, httpserver::Context& c);
void handleRouteLinkGet(RouteServices& s, httpserver::Context& c);
void handleRouteLinkUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteLinkDelete(RouteServices& s, httpserver::Context& c);
void handleRouteWebhookList(RouteServices& s, httpserver::Context& c);
void handleRouteWebhookCreate(RouteServices& s, httpserver::Context& c);
void handleRouteWebhookGet(RouteServices& s, httpserver::Context& c);
void handleRouteWebhookUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteWebhookDelete(RouteServices& s, httpserver::Context& c);

// ---- Server information and node catalogue (routes_server_info.cpp) ----

void handleRouteAdminServerInfo(RouteServices& s, httpserver::Context& c);
void handleRouteSpecAll(RouteServices& s, httpserver::Context& c);

// ---- Stored events (routes_event.cpp) ----

void handleRouteEventTypes(RouteServices& s, httpserver::Context& c);
void handleRouteEventList(RouteServices& s, httpserver::Context& c);
void handleRouteEventGet(RouteServices& s, httpserver::Context& c);
void handleRouteEventDelete(RouteServices& s, httpserver::Context& c);

// ---- Key-value store items (routes_store.cpp) ----

void handleRouteStorePrefixes(RouteServices& s, httpserver::Context& c);
void handleRouteStoreItems(RouteServices& s, httpserver::Context& c);
void handleRouteStoreItemtGet(RouteServices& s, httpserver::Context& c);
void handleRouteStoreItemDelete(RouteServices& s, httpserver::Context& c);

// ---- Users and variables (routes_user.cpp, routes_variable.cpp) ----

void handleRouteUserList(RouteServices& s, httpserver::Context& c);
void handleRouteUserCreate(RouteServices& s, httpserver::Context& c);
void handleRouteUserGet(RouteServices& s, httpserver::Context& c);
void handleRouteUserUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteUserDelete(RouteServices& s, httpserver::Context& c);
void handleRouteVarList(RouteServices& s, httpserver::Context& c);
void handleRouteVarCreate(RouteServices& s, httpserver::Context& c);
void handleRouteVarGet(RouteServices& s, httpserver::Context& c);
void handleRouteVarUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteVarDelete(RouteServices& s, httpserver::Context& c);

// ---- Schedule and event-trigger endpoints (routes_trigger.cpp) ----

void handleRouteTriggerEventList(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerEventCreate(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerEventGet(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerEventUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerEventDelete(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerScheduleListCron(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerScheduleListOnce(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerScheduleCreate(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerScheduleGet(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerScheduleUpdate(RouteServices& s, httpserver::Context& c);
void handleRouteTriggerScheduleDelete(RouteServices& s, httpserver::Context& c);

// ---- Health checks and metrics (routes_health.cpp) ----

// GET /healthz, /readyz and /metrics; before the static tree, which would take their paths.
void addHealthRoutes(RouteServices* s, httpserver::Router& r);

// ---- Embedded browser clients (routes_static.cpp) ----

// Finders over the editor tree (dist/) and the web-flow client tree (dist_ui/),
// rooted at the tree: an empty tree while the program holds none.
httpserver::FileFinder EditorTreeFinder();
httpserver::FileFinder ClientTreeFinder();

}  // namespace quelta::server
