#include "pkg/server/services/links.h"

#include <type_traits>

#include "pkg/db/record.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

// The words of the link and webhook endpoints' answers.
namespace link_words {
constexpr std::string_view kLinkKeyTaken = "A link with this key already exists";
constexpr std::string_view kWebhookKeyTaken = "A webhook with this key already exists";
constexpr std::string_view kFlowNotFound = "Flow not found";
constexpr std::string_view kNotWebFlow = "links only support web flows";
constexpr std::string_view kNoTaskOrGraphFlow = "Flow not found (only task and graph flows supported";
constexpr std::string_view kShortToken = "auth token must have at least 16 characters";
constexpr std::string_view kLinkListFailed = "failed to list links: ";
constexpr std::string_view kWebhookListFailed = "failed to list webhooks: ";
constexpr std::string_view kWebhookCreateFailed = "Failed to create webhook: ";
constexpr std::string_view kWebhookUpdateFailed = "Failed to update: ";
constexpr std::string_view kNotFound = "Not found";
// The foreign keys from the rows to their flow.
constexpr std::string_view kLinkFlowKey = "fk_link_flow_id";
constexpr std::string_view kWebhookFlowKey = "fk_webhook_flow_id";
}  // namespace link_words

// Webhook tokens shorter than this are refused, so that an update never
// weakens or drops a token by accident; an explicitly empty token clears it.
constexpr size_t kMinTokenLength = 16;

bool TokenRefused(const std::string& token) { return !token.empty() && token.size() < kMinTokenLength; }

// The columns of the target flow that list and detail answers carry; the others
// stay at their zero values.
const std::vector<std::string> kListSummary = {"id",       "name",   "description",     "mode",       "definition_version",
                                               "revision", "active", "active_revision", "created_at", "updated_at"};
const std::vector<std::string> kDetailSummary = {"id", "name", "description", "mode", "created_at", "updated_at"};

// Whether a row of R's table other than `exceptId` holds `key`.
template <class R>
Result<bool> KeyTaken(db::Pool& db, const std::string& key, const db::Uuid& exceptId) {
  return std::is_same_v<R, db::SchemaLink> ? db::LinkKeyTaken(db, key, exceptId) : db::WebhookKeyTaken(db, key, exceptId);
}

// The rows of R's table by key, each with the list summary of its flow (one
// query for the rows, one for all their flows).
template <class R>
Result<std::vector<R>> ListWithSummaries(db::Pool& db) {
  Result<std::vector<R>> rows;
  if constexpr (std::is_same_v<R, db::SchemaLink>) rows = db::ListLinksByKey(db);
  else rows = db::ListWebhooksByKey(db);
  if (!rows) return rows;
  if (auto ok = db::AttachFlows(db, *rows, kListSummary); !ok) return std::unexpected(ok.error());
  return rows;
}

// Puts the detail summary of the row's flow into the row (left empty when the flow
// cannot be read).
template <class R>
R WithSummary(db::Pool& db, R row) {
  if (auto f = db::FindById<db::SchemaFlow>(db, row.FlowID.ToString(), kDetailSummary)) row.Flow = std::move(*f);
  return row;
}

// The target flow `flowId` of a new row: the refusals 503 (database unreachable)
// and `missing` when there is none.
Outcome<db::SchemaFlow> TargetFlow(StoreCache& store, const db::Uuid& flowId, std::string_view missing) {
  db::SchemaFlow target;
  auto found = store.GetFlow(flowId.ToString(), target);
  if (!found && db::IsUnavailable(found.error())) return Refuse(503, kDatabaseUnavailable);
  if (!found || !*found) return Refuse(422, missing);
  return target;
}

// A write of a link or webhook row that the database refused: naming a flow that
// does not exist (`flowKey`, the row's foreign key, refused it) answers as the
// trigger routes do; any other failure as `how` says.
std::unexpected<Refusal> RefuseWrite(std::string_view flowKey, const QueryRefusal& how, std::string_view what,
                                     const Error& err) {
  if (err.constraint == flowKey) {
    log::Error(what, {log::Err(err)});
    return Refuse(422, link_words::kFlowNotFound);
  }
  return RefuseQuery(how, what, err);
}

}  // namespace

// ---- Links ----

LinkService::LinkService(std::shared_ptr<db::Pool> db, StoreCache& store) : db_(std::move(db)), store_(store) {}

Outcome<std::vector<db::SchemaLink>> LinkService::List() {
  auto rows = ListWithSummaries<db::SchemaLink>(*db_);
  if (!rows) return RefuseQuery({.Status = 500, .Prefix = link_words::kLinkListFailed}, "[links] list", rows.error());
  return std::move(*rows);
}

Outcome<db::SchemaLink> LinkService::Get(std::string_view id) {
  auto row = db::FindById<db::SchemaLink>(*db_, id);
  if (!row) return RefuseRead("[links] get", row.error());
  return WithSummary(*db_, std::move(*row));
}

Outcome<db::SchemaLink> LinkService::Create(db::SchemaLink rec) {
  auto taken = KeyTaken<db::SchemaLink>(*db_, rec.Key, db::Uuid{});
  if (!taken) return RefuseQuery({.Status = 422, .Prefix = ""}, "[links] key check", taken.error());
  if (*taken) return Refuse(422, link_words::kLinkKeyTaken);
  auto target = TargetFlow(store_, rec.FlowID, link_words::kFlowNotFound);
  if (!target) return std::unexpected(target.error());
  if (target->Mode != "web") return Refuse(422, link_words::kNotWebFlow);
  if (auto ok = store_.WriteLink(rec.Key, rec.Key, [&] { return db::Create(*db_, rec); }); !ok)
    return RefuseQuery({.Status = 422, .Prefix = ""}, "[links] create", ok.error());
  return WithSummary(*db_, std::move(rec));
}

Outcome<db::SchemaLink> LinkService::Update(std::string_view id, const db::SchemaLink& edit) {
  auto stored = db::FindById<db::SchemaLink>(*db_, id);
  if (!stored) return RefuseRead("[links] get", stored.error());
  const std::string oldKey = stored->Key;
  auto taken = KeyTaken<db::SchemaLink>(*db_, edit.Key, edit.Id);
  if (!taken) return RefuseQuery({.Status = 422, .Prefix = ""}, "[links] key check", taken.error());
  if (*taken) return Refuse(422, link_words::kLinkKeyTaken);
  if (!edit.Key.empty()) stored->Key = edit.Key;
  if (!edit.FlowID.IsZero()) stored->FlowID = edit.FlowID;
  auto ok = store_.WriteLink(oldKey, stored->Key, [&] { return db::Update(*db_, *stored, db::UpdateColumns::NonZero()); });
  if (!ok) return RefuseWrite(link_words::kLinkFlowKey, {.Status = 422, .Prefix = ""}, "[links] update", ok.error());
  return WithSummary(*db_, std::move(*stored));
}

Outcome<void> LinkService::Delete(std::string_view id) {
  auto stored = db::FindById<db::SchemaLink>(*db_, id);
  if (!stored) return RefuseRead("[links] get", stored.error());
  auto n = store_.WriteLink(stored->Key, stored->Key,
                            [&] { return db::DeleteById<db::SchemaLink>(*db_, stored->Id.ToString()); });
  if (!n) return RefuseQuery({.Status = 404, .Prefix = ""}, "[links] delete", n.error());
  if (*n != 1) return Refuse(404, link_words::kNotFound);
  return {};
}

// ---- Webhooks ----

WebhookService::WebhookService(std::shared_ptr<db::Pool> db, StoreCache& store) : db_(std::move(db)), store_(store) {}

Outcome<std::vector<db::SchemaWebhook>> WebhookService::List() {
  auto rows = ListWithSummaries<db::SchemaWebhook>(*db_);
  if (!rows) return RefuseQuery({.Status = 500, .Prefix = link_words::kWebhookListFailed}, "[webhooks] list", rows.error());
  return std::move(*rows);
}

Outcome<db::SchemaWebhook> WebhookService::Get(std::string_view id) {
  auto row = db::FindById<db::SchemaWebhook>(*db_, id);
  if (!row) return RefuseRead("[webhooks] get", row.error());
  return WithSummary(*db_, std::move(*row));
}

Outcome<db::SchemaWebhook> WebhookService::Create(db::SchemaWebhook rec) {
  auto taken = KeyTaken<db::SchemaWebhook>(*db_, rec.Key, db::Uuid{});
  if (!taken) return RefuseQuery({.Status = 422, .Prefix = ""}, "[webhooks] key check", taken.error());
  if (*taken) return Refuse(422, link_words::kWebhookKeyTaken);
  auto target = TargetFlow(store_, rec.FlowID, link_words::kNoTaskOrGraphFlow);
  if (!target) return std::unexpected(target.error());
  if (!(target->Mode == "task" || target->Mode == "graph")) return Refuse(422, link_words::kNoTaskOrGraphFlow);
  if (TokenRefused(rec.AuthToken)) return Refuse(422, link_words::kShortToken);
  if (auto ok = store_.WriteWebhook(rec.Key, rec.Key, [&] { return db::Create(*db_, rec); }); !ok)
    return RefuseQuery({.Status = 422, .Prefix = link_words::kWebhookCreateFailed}, "[webhooks] create",
                                          ok.error());
  return WithSummary(*db_, std::move(rec));
}

Outcome<db::SchemaWebhook> WebhookService::Update(std::string_view id, const db::SchemaWebhook& edit) {
  auto stored = db::FindById<db::SchemaWebhook>(*db_, id);
  if (!stored) return RefuseRead("[webhooks] get", stored.error());
  const std::string oldKey = stored->Key;
  auto taken = KeyTaken<db::SchemaWebhook>(*db_, edit.Key, edit.Id);
  if (!taken) return RefuseQuery({.Status = 422, .Prefix = ""}, "[webhooks] key check", taken.error());
  if (*taken) return Refuse(422, link_words::kWebhookKeyTaken);
  if (TokenRefused(edit.AuthToken)) return Refuse(422, link_words::kShortToken);
  stored->Key = edit.Key;
  stored->FlowID = edit.FlowID;
  stored->Output = edit.Output;
  stored->AuthToken = edit.AuthToken;
  auto ok = store_.WriteWebhook(oldKey, stored->Key, [&] { return db::Update(*db_, *stored, db::UpdateColumns::All()); });
  if (!ok)
    return RefuseWrite(link_words::kWebhookFlowKey, {.Status = 422, .Prefix = link_words::kWebhookUpdateFailed},
                       "[webhooks] update", ok.error());
  return WithSummary(*db_, std::move(*stored));
}

Outcome<void> WebhookService::Delete(std::string_view id) {
  auto stored = db::FindById<db::SchemaWebhook>(*db_, id);
  if (!stored) return RefuseRead("[webhooks] get", stored.error());
  auto n = store_.WriteWebhook(stored->Key, stored->Key,
                               [&] { return db::DeleteById<db::SchemaWebhook>(*db_, stored->Id.ToString()); });
  if (!n && db::IsUnavailable(n.error())) return Refuse(503, kDatabaseUnavailable);
  if (!n || *n != 1) return Refuse(404, "", RefusalForm::kStatusOnly);
  return {};
}

}  // namespace quelta::server
