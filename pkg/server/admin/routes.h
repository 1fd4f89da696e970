#pragma once
// The handlers of the admin API, one file per resource; the route table
// (pkg/server/routes.cpp) binds them to the server's RouteServices.

#include "pkg/httpserver/app.h"
#include "pkg/server/api/api.h"

namespace quelta::server {

// ---- Log-in, bearer check, refresh (routes_auth.cpp) ----

void handleRouteAuthenticate(RouteServices& s, httpserver::Context& c);
// The bearer-token check in front of every "/api/admin" route: sets the
// request-local "token" (std::string) and "uid" (db::Uuid), or answers 401.
void handleBearerCheck(RouteServices& s, httpserver::Context& c);
void handleRouteTokenRefresh(RouteServices& s, httpserver::Context& c);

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

// ---- Run history (routes_run.cpp) ----

void handleRouteRunList(RouteServices& s, httpserver::Context& c);
void handleRouteRunGet(RouteServices& s, httpserver::Context& c);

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

}  // namespace quelta::server
