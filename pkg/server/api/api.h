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
#include "pkg/server/runtime/events.h"
#include "pkg/server/runtime/scheduler.h"
#include "pkg/server/runtime/store_cache.h"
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
};

// ---- Answer conventions (api.cpp) ----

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

// ---- Embedded browser clients (static_trees.cpp) ----

// Finders over the editor tree (dist/) and the web-flow client tree (dist_ui/),
// rooted at the tree: an empty tree while the program holds none.
httpserver::FileFinder EditorTreeFinder();
httpserver::FileFinder ClientTreeFinder();

}  // namespace quelta::server
