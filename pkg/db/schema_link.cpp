#include "pkg/db/schema_link.h"

#include "pkg/db/stamp.h"

namespace quelta::db {

Result<void> BeforeUpdate(Handle&, SchemaLink& link) {
  link.UpdatedAt = Now();
  return {};
}

Result<void> BeforeCreate(Handle&, SchemaWebhook& hook) {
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

}  // namespace quelta::db
