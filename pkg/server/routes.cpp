// The route tables of the two HTTP applications, in registration order. Routes
// are matched in this order: list routes come before the ":id" routes that
// would otherwise take their paths, and the static trees come last. Only the
// endpoints this program implements are registered; other paths end in the
// router's default 404/405 answers.

#include "pkg/httpserver/app.h"
#include "pkg/httpserver/router.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/inbound/routes.h"
#include "pkg/server/routes.h"
#include "pkg/server/server.h"

namespace quelta::server {

namespace {

using httpserver::Context;
using httpserver::Run;

// Fills the routers of the admin and inbound applications. Bind turns a handler function into a
// closure over one RouteServices pointer, so the handlers of a table share the same services. One
// function builds the admin table both for the live server and for the unbound listing, which
// keeps the two alike. The inbound application gets the webhook and link routes here, without the
// admin API or the editor tree. The services behind the bound pointer must outlive the requests
// the routers dispatch.
constexpr std::string_view kLinkKey = "/l/:key<regex(^[A-Za-z0-9_\\-]+$)>";
constexpr std::string_view kWebhookKey = "/w/:key<regex([A-Za-z0-9_\\-]+)>";
// Event and store-item ids: 36 characters of lower-case letters, digits and hyphens.
constexpr std::string_view kEventId = "/events/:id<regex(^[a-z0-9\\-]{36,36}$)>";
// The id must be exactly 36 characters, so a shorter last segment, or one with upper-case letters,
// does not match this route.
constexpr std::string_view kStoreItemId = "/stores/items/:id<regex(^[a-z0-9\\-]{36,36}$)>";

// Binds a handler to the server's route services.
httpserver::Handler Bind(RouteServices* s, void (*fn)(RouteServices&, Context&)) {
  // The pointer is copied now and dereferenced when a request arrives, so a null pointer can be
  // bound as long as the handler is never called.
  return [s, fn](Context& c) { fn(*s, c); };
}

void addLinkRoutes(RouteServices* s, httpserver::Router& r) {
  r.Get(kLinkKey, Bind(s, handleRouteLinkPage), Run::Inline);
  r.Post(kLinkKey, Bind(s, handleRouteUiClient));
  // Registered after the key routes, so it gets what their pattern turns down: "/l/abc" is a key,
  // while "/l/app.js" has a dot, fails the pattern and is looked up in the client tree.
  r.Prefix("/l/", httpserver::StaticTree({"/l/", "", "index.ui.html", ClientTreeFinder()}), Run::Inline);
}

void addRoutesAdminApiAuthed(RouteServices* s, httpserver::Router& r) {
  // The check stands in front of the routes added through g, token refresh included; a route that
  // must work without a token has to be registered outside this group.
  auto g = r.Group("/api/admin", Bind(s, handleBearerCheck));
  g.Get("/token/refresh", Bind(s, handleRouteTokenRefresh));
  g.Get("/server/info", Bind(s, handleRouteAdminServerInfo));
  g.Get("/nodespec/all", Bind(s, handleRouteSpecAll));
  g.Get("/flow", Bind(s, handleRouteFlowList));
  g.Get("/flow/:id", Bind(s, handleRouteFlowGet));
  g.Post("/flow/validate", Bind(s, handleRouteFlowValidate));
  g.Post("/flow", Bind(s, handleRouteFlowCreate));
  g.Patch("/flow/:id", Bind(s, handleRouteFlowUpdate));
  g.Delete("/flow/:id", Bind(s, handleRouteFlowDelete));
  // GET "/flow/:id" above takes a single segment, so longer paths such as "/flow/activate/:id" and
  // "/flow/search/nodes" still reach their own handlers although they come later.
  g.Get("/flow/activate/:id", Bind(s, handleRouteFlowActivate));
  g.Get("/flow/deactivate/:id", Bind(s, handleRouteFlowDeactivate));
  g.Get("/flow/upstreams/:id", Bind(s, handleRouteFlowGetUpstreamFlows));
  g.Get("/flow/search/nodes", Bind(s, handleRouteFlowSearchNodes));
  // The three run paths share one handler and the binding passes nothing to tell them apart; a
  // difference can only come from the request context.
  g.Post("/flow/run/task", Bind(s, handleRouteFlowTest));
  g.Post("/flow/run/graph", Bind(s, handleRouteFlowTest));
  g.Post("/flow/run/web", Bind(s, handleRouteFlowTest));
  g.Get("/links", Bind(s, handleRouteLinkList));
  g.Post("/links", Bind(s, handleRouteLinkCreate));
  g.Get("/links/:id", Bind(s, handleRouteLinkGet));
  g.Patch("/links/:id", Bind(s, handleRouteLinkUpdate));
  g.Delete("/links/:id", Bind(s, handleRouteLinkDelete));
  g.Get("/webhooks", Bind(s, handleRouteWebhookList));
  g.Post("/webhooks", Bind(s, handleRouteWebhookCreate));
  g.Get("/webhooks/:id", Bind(s, handleRouteWebhookGet));
  g.Patch("/webhooks/:id", Bind(s, handleRouteWebhookUpdate));
  g.Delete("/webhooks/:id", Bind(s, handleRouteWebhookDelete));
  g.Get("/vars", Bind(s, handleRouteVarList));
  g.Post("/vars", Bind(s, handleRouteVarCreate));
  g.Get("/vars/:id", Bind(s, handleRouteVarGet));
  g.Patch("/vars/:id", Bind(s, handleRouteVarUpdate));
  g.Delete("/vars/:id", Bind(s, handleRouteVarDelete));
  g.Get("/users", Bind(s, handleRouteUserList));
  g.Post("/users", Bind(s, handleRouteUserCreate));
  g.Get("/users/:id", Bind(s, handleRouteUserGet));
  g.Patch("/users/:id", Bind(s, handleRouteUserUpdate));
  g.Delete("/users/:id", Bind(s, handleRouteUserDelete));
  // "cron" and "once" would both fit ":id", so these lists must stay ahead of "/schedule/:id".
  g.Get("/schedule/cron", Bind(s, handleRouteTriggerScheduleListCron));
  g.Get("/schedule/once", Bind(s, handleRouteTriggerScheduleListOnce));
  g.Post("/schedule", Bind(s, handleRouteTriggerScheduleCreate));
  g.Get("/schedule/:id", Bind(s, handleRouteTriggerScheduleGet));
  g.Patch("/schedule/:id", Bind(s, handleRouteTriggerScheduleUpdate));
  g.Delete("/schedule/:id", Bind(s, handleRouteTriggerScheduleDelete));
  g.Get("/events/types", Bind(s, handleRouteEventTypes));
  g.Get("/events", Bind(s, handleRouteEventList));
  g.Get(kEventId, Bind(s, handleRouteEventGet));
  g.Delete(kEventId, Bind(s, handleRouteEventDelete));
  // "trigger" has 7 characters and kEventId wants 36, so this path gets past the event routes
  // above although it is registered after them.
  g.Get("/events/trigger", Bind(s, handleRouteTriggerEventList));
  g.Post("/events/trigger", Bind(s, handleRouteTriggerEventCreate));
  g.Get("/events/trigger/:id", Bind(s, handleRouteTriggerEventGet));
  g.Patch("/events/trigger/:id", Bind(s, handleRouteTriggerEventUpdate));
  g.Delete("/events/trigger/:id", Bind(s, handleRouteTriggerEventDelete));
  g.Get("/runs", Bind(s, handleRouteRunList));
  g.Get("/runs/:id", Bind(s, handleRouteRunGet));
  g.Get("/stores/prefixes", Bind(s, handleRouteStorePrefixes));
  g.Get("/stores/items", Bind(s, handleRouteStoreItems));
  g.Get(kStoreItemId, Bind(s, handleRouteStoreItemtGet));
  g.Delete(kStoreItemId, Bind(s, handleRouteStoreItemDelete));
}

// s may be null, as in AdminRoutes: the functions called here may store the pointer but must not
// read through it while registering.
void addRoutesAdminTable(RouteServices* s, httpserver::Router& r) {
  addLinkRoutes(s, r);
  r.All(kWebhookKey, Bind(s, handleRouteWebhookInbound));
  r.Post("/api/public/authenticate", Bind(s, handleRouteAuthenticate));
  addRoutesAdminApiAuthed(s, r);
  addHealthRoutes(s, r);
  // The prefix "/" fits whatever path is left, so new routes belong above this line.
  r.Prefix("/", httpserver::StaticTree({"/", "", "index.html", EditorTreeFinder()}), Run::Inline);
}

}  // namespace

// The raw pointer goes into the closures, so routeServices_ must be filled before this call and
// its object kept afterwards.
void Server::addRoutesAdmin() { addRoutesAdminTable(routeServices_.get(), http_.Admin().routes()); }

std::vector<httpserver::RouteInfo> AdminRoutes() {
  // The handlers are bound to no server: this table is only read, never dispatched.
  httpserver::Router r;
  addRoutesAdminTable(nullptr, r);
  return r.Routes();
}

std::vector<httpserver::RouteInfo> Server::AdminRouteTable() { return http_.Admin().routes().Routes(); }

std::vector<httpserver::RouteInfo> Server::InboundRouteTable() {
  // A null Inbound() means there is no inbound application, which gives an empty list.
  return http_.Inbound() ? http_.Inbound()->routes().Routes() : std::vector<httpserver::RouteInfo>{};
}

// Needs an existing inbound application, since Inbound() is dereferenced at once.
void Server::addRoutesInbound() {
  httpserver::Router& r = http_.Inbound()->routes();
  RouteServices* s = routeServices_.get();
  // Webhooks come first here and links first in the admin table; "/w/" and "/l/" paths cannot
  // overlap, so only the order among the link routes matters.
  r.All(kWebhookKey, Bind(s, handleRouteWebhookInbound));
  r.Get(kLinkKey, Bind(s, handleRouteLinkPage), Run::Inline);
  r.Post(kLinkKey, Bind(s, handleRouteUiClient));
  r.Prefix("/l/", httpserver::StaticTree({"/l/", "", "index.ui.html", ClientTreeFinder()}), Run::Inline);
}

}  // namespace quelta::server
