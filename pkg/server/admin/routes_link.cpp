// The link and webhook endpoints of the admin API. The rules, the writes and the
// cache drops are LinkService's and WebhookService's.

#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

// Each handler turns a request into one service call and leaves the answer to a shared helper,
// which gets the service's result as it is. Creations and updates read the record from the body
// first and stop with an error answer when that fails, so the service sees decoded records only.
void handleRouteLinkList(RouteServices& s, httpserver::Context& c) { AnswerList(c.response, 200, s.Links.List()); }

void handleRouteLinkGet(RouteServices& s, httpserver::Context& c) {
  AnswerRecord(c.response, 200, s.Links.Get(c.Param("id")));
}

// A body that cannot be read is answered 503 with the reader's own message.
void handleRouteLinkCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaLink>(c.request);
  if (!rec) return SendApiError(c.response, 503, rec.error().message);
  AnswerRecord(c.response, 201, s.Links.Create(std::move(*rec)));
}

// Here the reader's message is dropped for a fixed text with 422.
void handleRouteLinkUpdate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaLink>(c.request);
  if (!rec) return SendApiError(c.response, 422, "Invalid input");
  AnswerRecord(c.response, 200, s.Links.Update(c.Param("id"), *rec));
}

// Passes "null" as the answer text, which the webhook deletion does not.
void handleRouteLinkDelete(RouteServices& s, httpserver::Context& c) {
  AnswerDone(c.response, s.Links.Delete(c.Param("id")), "null");
}

void handleRouteWebhookList(RouteServices& s, httpserver::Context& c) {
  AnswerList(c.response, 200, s.Webhooks.List());
}

void handleRouteWebhookGet(RouteServices& s, httpserver::Context& c) {
  AnswerRecord(c.response, 200, s.Webhooks.Get(c.Param("id")));
}

// Same steps as for links, but the reader's message goes out through SendJsonString, not
// SendApiError.
void handleRouteWebhookCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaWebhook>(c.request);
  if (!rec) return SendJsonString(c.response, 503, rec.error().message);
  AnswerRecord(c.response, 201, s.Webhooks.Create(std::move(*rec)));
}

void handleRouteWebhookUpdate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaWebhook>(c.request);
  if (!rec) return SendApiError(c.response, 422, "Invalid input");
  AnswerRecord(c.response, 200, s.Webhooks.Update(c.Param("id"), *rec));
}

void handleRouteWebhookDelete(RouteServices& s, httpserver::Context& c) {
  AnswerDone(c.response, s.Webhooks.Delete(c.Param("id")));
}

}  // namespace quelta::server
