// The accounts that may log in to the editor. The rules and the writes are
// UserService's; no answer carries a password hash.

#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

void handleRouteUserList(RouteServices& s, httpserver::Context& c) { AnswerList(c.response, 200, s.Users.List()); }

void handleRouteUserCreate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadRecordBody<db::SchemaUser>(c.request);
  if (!body) return SendJsonString(c.response, 503, body.error().message);
  AnswerRecord(c.response, 201, s.Users.Create(*body));
}

void handleRouteUserGet(RouteServices& s, httpserver::Context& c) {
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  AnswerRecord(c.response, 200, s.Users.Get(*id));
}

void handleRouteUserUpdate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadRecordBody<db::SchemaUser>(c.request);
  // The body is checked before the path, so a request with both an unreadable body and a bad id
  // gets 422, not 404.
  if (!body) return SendApiError(c.response, 422, "Invalid input");
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  AnswerRecord(c.response, 200, s.Users.Update(*id, *body));
}

void handleRouteUserDelete(RouteServices& s, httpserver::Context& c) {
  // Deleting needs the caller's own id twice, for the comparison below and as an argument to
  // Delete, so a request without one stops before its path id is read.
  const db::Uuid* self = c.LocalAs<db::Uuid>("uid");
  if (!self) return SendApiError(c.response, 400, "failed: could not determine current user context");
  auto id = PathId(c);
  // Two UUID values are compared, not their texts, so another accepted spelling of the caller's id
  // is refused too. An id that did not parse is an empty optional, which equals no UUID and falls
  // through to the 404.
  if (id == *self) return SendApiError(c.response, 400, "Cant delete your own user account");
  if (!id) return c.response.SendStatus(404);
  AnswerDone(c.response, s.Users.Delete(*id, *self));
}

}  // namespace quelta::server
