#pragma once
// What every route handler of the two HTTP applications shares: the route
// services it is given, the answer conventions of the HTTP API, body and path
// reading, and the embedded client trees. Each handler takes the route services
// and the request context, writes its own answer and returns nothing:
//
//   void handleRouteThingGet(RouteServices& s, httpserver::Context& c);
//
// The route tables (pkg/server/routes.cpp) bind them to the one server's
// services. Handlers may run on many worker threads at once: the services guard
// themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/uuid.h"
#include "pkg/httpserver/context.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/static_files.h"
#include "pkg/config/server_opts.h"
#include "pkg/engine2/facilities.h"
#include "pkg/registry/registry.h"
#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/readiness.h"
#include "pkg/server/runtime/run_history.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/services/flows.h"
#include "pkg/server/services/links.h"
#include "pkg/server/services/login_throttle.h"
#include "pkg/server/services/runs.h"
#include "pkg/server/services/refusal.h"
#include "pkg/server/services/stored_events.h"
#include "pkg/server/services/store_items.h"
#include "pkg/server/services/triggers.h"
#include "pkg/server/services/users.h"
#include "pkg/server/services/variables.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::server {

// What a route handler may use: one service per resource of the admin API (they
// own the rules, the writes, the cache drops, the sync requests and the events),
// the cached reads the inbound runs take, the raising of events, and the facilities
// lent to runs; nothing of the server's life cycle, tasks or listeners, and no
// database handle.
struct RouteServices {
  const config::ServerOpts& Opts;
  const std::string& InstanceId;  // set before the server starts, not changed after
  const utils::Clock& Clock;
  const registry::Registry& Types;  // the node types flows are checked against and run with
  StoreCache& Store;  // the cached reads of definitions, webhooks and links
  EventBus& Events;   // raising events
  // The facilities lent to runs (shared, read-only; copy to change one).
  const engine2::TEngine2Facilities& Facilities;
  FlowService& Flows;
  LinkService& Links;
  WebhookService& Webhooks;
  TriggerService& Triggers;
  UserService& Users;
  VariableService& Variables;
  StoreItemService& StoreItems;
  StoredEventService& StoredEvents;
  RunService& Runs;
  RunHistory& History;  // records the inbound runs
  LoginThrottle& LogIns;  // failed log-ins by user name and client address
  Readiness& Ready;       // for GET /readyz
  // The database pool's connections now, for the metrics (the handlers get no
  // database handle: they reach the database through the services only).
  std::function<db::Pool::Usage()> DatabaseUsage;
  // The servers live on the database as last counted (this one included).
  std::function<int64_t()> ServersLive;
};

// ---- Answer conventions (api.cpp) ----

// The error body of the HTTP API: {"error": message}.
void SendApiError(httpserver::Response& res, int status, std::string_view message);
// 503 {"error": "database unavailable"}: a read failed because the database
// could not be reached, so whether its row exists is unknown.
void SendDatabaseUnavailable(httpserver::Response& res);
// A service's refusal, in the form it names.
void SendRefusal(httpserver::Response& res, const Refusal& refusal);
// An answer whose body is `message` as one JSON string value.
void SendJsonString(httpserver::Response& res, int status, std::string_view message);
// A JSON answer of any value; a value with no JSON form answers 500. `room`:
// the length the text is expected to have (an envelope's ByteSize), taken at
// once; 0 when unknown.
void SendJsonValue(httpserver::Response& res, int status, const Json& value, std::size_t room = 0);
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

// ---- Embedded browser clients (static_trees.cpp) ----

// Finders over the editor tree (dist/) and the web-flow client tree (dist_ui/),
// rooted at the tree: an empty tree while the program holds none.
httpserver::FileFinder EditorTreeFinder();
httpserver::FileFinder ClientTreeFinder();

}  // namespace quelta::server
