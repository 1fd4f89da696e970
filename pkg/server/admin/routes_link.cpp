// The link and webhook endpoints of the admin API. Every write drops the cached
// row of the old key and of the new one, so the inbound side serves the change
// at once. Every answer that holds a record carries a summary of its flow: the
// list the list columns, reads and writes the detail columns (so a write never
// answers an all-zero flow record).

#include <type_traits>

#include "pkg/db/record.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

namespace {

// Webhook tokens shorter than this are refused, so that an update never
// weakens or drops a token by accident; an explicitly empty token clears it.
constexpr size_t kMinTokenLength = 16;

// Whether a row of R's table other than `exceptId` holds `key`.
template <class R>
Result<bool> KeyTaken(RouteServices& s, const std::string& key, const db::Uuid& exceptId) {
  return std::is_same_v<R, db::SchemaLink> ? db::LinkKeyTaken(*s.Db, key, exceptId)
                                           : db::WebhookKeyTaken(*s.Db, key, exceptId);
}

bool TokenRefused(const std::string& token) { return !token.empty() && token.size() < kMinTokenLength; }

// The columns of the target flow that list and detail answers carry; the others
// stay at their zero values.
const std::vector<std::string> kListSummary = {"id",       "name",   "description",     "mode",       "definition_version",
                                               "revision", "active", "active_revision", "created_at", "updated_at"};
const std::vector<std::string> kDetailSummary = {"id", "name", "description", "mode", "created_at", "updated_at"};

// The rows of R's table by key, each with the list summary of its flow (one
// query for the rows, one for all their flows).
template <class R>
Result<std::vector<R>> ListWithSummaries(RouteServices& s) {
  Result<std::vector<R>> rows;
  if constexpr (std::is_same_v<R, db::SchemaLink>) rows = db::ListLinksByKey(*s.Db);
  else rows = db::ListWebhooksByKey(*s.Db);
  if (!rows) return rows;
  if (auto ok = db::AttachFlows(*s.Db, *rows, kListSummary); !ok) return std::unexpected(ok.error());
  return rows;
}

// Puts the detail summary of the row's flow into the row (left empty when the flow
// cannot be read).
template <class R>
void AddSummary(RouteServices& s, R& row) {
  if (auto f = db::FindById<db::SchemaFlow>(*s.Db, row.FlowID.ToString(), kDetailSummary)) row.Flow = std::move(*f);
}

// Reads the row of R's table with `id`, with the detail summary of its flow.
template <class R>
Result<R> GetWithSummary(RouteServices& s, std::string_view id) {
  auto row = db::FindById<R>(*s.Db, id);
  if (row) AddSummary(s, *row);
  return row;
}

}  // namespace

void handleRouteLinkList(RouteServices& s, httpserver::Context& c) {
  auto rows = ListWithSummaries<db::SchemaLink>(s);
  if (!rows) return SendQueryFailure(c.response, 500, "failed to list links: ", "[links] list", rows.error());
  SendRecordList(c.response, 200, *rows);
}

void handleRouteLinkGet(RouteServices& s, httpserver::Context& c) {
  auto row = GetWithSummary<db::SchemaLink>(s, c.Param("id"));
  if (!row) return SendRecordNotFound(c.response, row.error());
  SendRecord(c.response, 200, *row);
}

void handleRouteLinkCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaLink>(c.request);
  if (!rec) return SendApiError(c.response, 503, rec.error().message);
  auto taken = KeyTaken<db::SchemaLink>(s, rec->Key, db::Uuid{});
  if (!taken) return SendQueryFailure(c.response, 422, "", "[links] key check", taken.error());
  if (*taken) return SendApiError(c.response, 422, "A link with this key already exists");
  db::SchemaFlow target;
  auto found = s.Store.GetFlow(rec->FlowID.ToString(), target);
  if (!found && db::IsUnavailable(found.error())) return SendDatabaseUnavailable(c.response);
  if (!found || !*found) return SendApiError(c.response, 422, "Flow not found");
  if (target.Mode != "web") return SendApiError(c.response, 422, "links only support web flows");
  if (auto ok = s.Store.WriteLink(rec->Key, rec->Key, [&] { return db::Create(*s.Db, *rec); }); !ok)
    return SendQueryFailure(c.response, 422, "", "[links] create", ok.error());
  AddSummary(s, *rec);
  SendRecord(c.response, 201, *rec);
}

void handleRouteLinkUpdate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaLink>(c.request);
  if (!rec) return SendApiError(c.response, 422, "Invalid input");
  auto stored = db::FindById<db::SchemaLink>(*s.Db, c.Param("id"));
  if (!stored) return SendRecordNotFound(c.response, stored.error());
  const std::string old_key = stored->Key;
  auto taken = KeyTaken<db::SchemaLink>(s, rec->Key, rec->Id);
  if (!taken) return SendQueryFailure(c.response, 422, "", "[links] key check", taken.error());
  if (*taken) return SendApiError(c.response, 422, "A link with this key already exists");
  if (!rec->Key.empty()) stored->Key = rec->Key;
  if (!rec->FlowID.IsZero()) stored->FlowID = rec->FlowID;
  auto ok = s.Store.WriteLink(old_key, stored->Key,
                              [&] { return db::Update(*s.Db, *stored, db::UpdateColumns::NonZero()); });
  if (!ok) return SendQueryFailure(c.response, 422, "", "[links] update", ok.error());
  AddSummary(s, *stored);
  SendRecord(c.response, 200, *stored);
}

void handleRouteLinkDelete(RouteServices& s, httpserver::Context& c) {
  auto stored = db::FindById<db::SchemaLink>(*s.Db, c.Param("id"));
  if (!stored) return SendRecordNotFound(c.response, stored.error());
  auto n = s.Store.WriteLink(stored->Key, stored->Key,
                             [&] { return db::DeleteById<db::SchemaLink>(*s.Db, stored->Id.ToString()); });
  if (!n) return SendQueryFailure(c.response, 404, "", "[links] delete", n.error());
  if (*n != 1) return SendApiError(c.response, 404, "Not found");
  c.response.SendJson(200, "null");
}

void handleRouteWebhookList(RouteServices& s, httpserver::Context& c) {
  auto rows = ListWithSummaries<db::SchemaWebhook>(s);
  if (!rows) return SendQueryFailure(c.response, 500, "failed to list webhooks: ", "[webhooks] list", rows.error());
  SendRecordList(c.response, 200, *rows);
}

void handleRouteWebhookGet(RouteServices& s, httpserver::Context& c) {
  auto row = GetWithSummary<db::SchemaWebhook>(s, c.Param("id"));
  if (!row) return SendRecordNotFound(c.response, row.error());
  SendRecord(c.response, 200, *row);
}

void handleRouteWebhookCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaWebhook>(c.request);
  if (!rec) return SendJsonString(c.response, 503, rec.error().message);
  auto taken = KeyTaken<db::SchemaWebhook>(s, rec->Key, db::Uuid{});
  if (!taken) return SendQueryFailure(c.response, 422, "", "[webhooks] key check", taken.error());
  if (*taken) return SendApiError(c.response, 422, "A webhook with this key already exists");
  db::SchemaFlow target;
  auto found = s.Store.GetFlow(rec->FlowID.ToString(), target);
  if (!found && db::IsUnavailable(found.error())) return SendDatabaseUnavailable(c.response);
  if (!found || !*found || !(target.Mode == "task" || target.Mode == "graph"))
    return SendApiError(c.response, 422, "Flow not found (only task and graph flows supported");
  if (TokenRefused(rec->AuthToken))
    return SendApiError(c.response, 422, "auth token must have at least 16 characters");
  if (auto ok = s.Store.WriteWebhook(rec->Key, rec->Key, [&] { return db::Create(*s.Db, *rec); }); !ok)
    return SendQueryFailure(c.response, 422, "Failed to create webhook: ", "[webhooks] create", ok.error());
  AddSummary(s, *rec);
  SendRecord(c.response, 201, *rec);
}

void handleRouteWebhookUpdate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaWebhook>(c.request);
  if (!rec) return SendApiError(c.response, 422, "Invalid input");
  auto stored = db::FindById<db::SchemaWebhook>(*s.Db, c.Param("id"));
  if (!stored) return SendRecordNotFound(c.response, stored.error());
  const std::string old_key = stored->Key;
  auto taken = KeyTaken<db::SchemaWebhook>(s, rec->Key, rec->Id);
  if (!taken) return SendQueryFailure(c.response, 422, "", "[webhooks] key check", taken.error());
  if (*taken) return SendApiError(c.response, 422, "A webhook with this key already exists");
  if (TokenRefused(rec->AuthToken))
    return SendApiError(c.response, 422, "auth token must have at least 16 characters");
  stored->Key = rec->Key;
  stored->FlowID = rec->FlowID;
  stored->Output = rec->Output;
  stored->AuthToken = rec->AuthToken;
  auto ok = s.Store.WriteWebhook(old_key, stored->Key,
                                 [&] { return db::Update(*s.Db, *stored, db::UpdateColumns::All()); });
  if (!ok) return SendQueryFailure(c.response, 422, "Failed to update: ", "[webhooks] update", ok.error());
  AddSummary(s, *stored);
  SendRecord(c.response, 200, *stored);
}

void handleRouteWebhookDelete(RouteServices& s, httpserver::Context& c) {
  auto stored = db::FindById<db::SchemaWebhook>(*s.Db, c.Param("id"));
  if (!stored) return SendRecordNotFound(c.response, stored.error());
  auto n = s.Store.WriteWebhook(stored->Key, stored->Key,
                                [&] { return db::DeleteById<db::SchemaWebhook>(*s.Db, stored->Id.ToString()); });
  if (!n && db::IsUnavailable(n.error())) return SendDatabaseUnavailable(c.response);
  if (!n || *n != 1) return c.response.SendStatus(404);
  c.response.SendStatus(200);
}

}  // namespace quelta::server
