// The server variables that flows read. The rules, the sealing of secrets, the
// writes and the cache drops are VariableService's; no answer carries a secret.

#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

void handleRouteVarList(RouteServices& s, httpserver::Context& c) { AnswerList(c.response, 200, s.Variables.List()); }

void handleRouteVarCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaVariables>(c.request);
  if (!rec) return SendJsonString(c.response, 503, rec.error().message);
  AnswerRecord(c.response, 201, s.Variables.Create(std::move(*rec)));
}

void handleRouteVarGet(RouteServices& s, httpserver::Context& c) {
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  AnswerRecord(c.response, 200, s.Variables.Get(*id));
}

void handleRouteVarUpdate(RouteServices& s, httpserver::Context& c) {
  auto posted = ReadRecordBody<db::SchemaVariables>(c.request);
  if (!posted) return SendApiError(c.response, 422, "Invalid input");
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  AnswerRecord(c.response, 200, s.Variables.Update(*id, *posted));
}

void handleRouteVarDelete(RouteServices& s, httpserver::Context& c) {
  auto id = PathId(c);
  if (!id) return c.response.SendStatus(404);
  AnswerDone(c.response, s.Variables.Delete(*id));
}

}  // namespace quelta::server
