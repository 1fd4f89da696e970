#pragma once
// The handlers of the inbound runs; the route tables (pkg/server/routes.cpp)
// bind them on both listeners.

#include "pkg/httpserver/app.h"
#include "pkg/server/api/api.h"

namespace quelta::server {

// ---- Inbound webhook and link runs (routes_webhook.cpp) ----

void handleRouteWebhookInbound(RouteServices& s, httpserver::Context& c);
void handleRouteLinkPage(RouteServices& s, httpserver::Context& c);
void handleRouteUiClient(RouteServices& s, httpserver::Context& c);

}  // namespace quelta::server
