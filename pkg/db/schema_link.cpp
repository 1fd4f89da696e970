/*
 * Guards and looks up the keys of links and webhooks. The hooks check a new webhook's output and
 * stamp updates, while both key checks go through one template that differs only in the table it
 * queries.
 */
#include "pkg/db/schema_link.h"

#include "pkg/db/stamp.h"

namespace quelta::db {

Result<void> BeforeUpdate(Handle&, SchemaLink& link) {
  link.UpdatedAt = Now();
  return {};
}

Result<void> BeforeCreate(Handle&, SchemaWebhook& hook) {
  // An empty Output is refused as well, so callers must set it before the create.
  if (!hook.IsOutputFlow() && !hook.IsOutputNone()) return Fail("invalid output type");
  return {};
}

Result<void> BeforeUpdate(Handle&, SchemaWebhook& hook) {
  hook.UpdatedAt = Now();
  return {};
}

Result<SchemaLink> FindLinkByKey(Handle& h, std::string_view key) {
  return First<SchemaLink>(h, "WHERE \"key\" = $1", {std::string(key)});
}

Result<SchemaWebhook> FindWebhookByKey(Handle& h, std::string_view key) {
  return First<SchemaWebhook>(h, "WHERE \"key\" = $1", {std::string(key)});
}

namespace {

template <class R>
Result<bool> KeyTaken(Handle& h, std::string_view key, const Uuid& except_id) {
  // Pass a record's own id when saving it again, so that its unchanged key does not count as
  // taken. The table name comes from the record type, never from input.
  auto n = QueryInt(h, "SELECT count(*) FROM " + std::string(R::TableName()) + " WHERE key = $1 AND id::text <> $2",
                    {std::string(key), except_id.ToString()});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace

Result<bool> LinkKeyTaken(Handle& h, std::string_view key, const Uuid& except_id) {
  return KeyTaken<SchemaLink>(h, key, except_id);
}

Result<bool> WebhookKeyTaken(Handle& h, std::string_view key, const Uuid& except_id) {
  return KeyTaken<SchemaWebhook>(h, key, except_id);
}

Result<std::vector<SchemaLink>> ListLinksByKey(Handle& h) { return Find<SchemaLink>(h, "ORDER BY key ASC"); }

Result<std::vector<SchemaWebhook>> ListWebhooksByKey(Handle& h) { return Find<SchemaWebhook>(h, "ORDER BY key ASC"); }

}  // namespace quelta::db
