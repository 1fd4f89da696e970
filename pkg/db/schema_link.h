#pragma once
// Tables `link` and `webhook`: the keys under which flows are served ("/l/:key")
// and run ("/w/:key").

#include <string>
#include <string_view>
#include <tuple>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// One link row. A plain value.
struct SchemaLink {
  Uuid Id;
  std::string Key;
  Uuid FlowID;
  SchemaFlow Flow;  // the target flow when loaded (all zero otherwise); no column
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  static constexpr std::string_view TableName() { return "link"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaLink::Id, kHasDefault), Col("key", &SchemaLink::Key),
                      Col("flow_id", &SchemaLink::FlowID),
                      Col("created_at", &SchemaLink::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaLink::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaLink::Id), utils::Field("key", &SchemaLink::Key),
                      utils::Field("flow_id", &SchemaLink::FlowID), utils::Field("flow", &SchemaLink::Flow),
                      utils::Field("created_at", &SchemaLink::CreatedAt),
                      utils::Field("updated_at", &SchemaLink::UpdatedAt)};
  }
};

// One webhook row. A plain value.
struct SchemaWebhook {
  Uuid Id;
  std::string Key;
  Uuid FlowID;
  SchemaFlow Flow;        // always written in the JSON form, also when not loaded
  std::string AuthToken;  // empty: no token check
  std::string Output;     // "flow" or "none"
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  bool IsOutputNone() const { return Output == "none"; }
  bool IsOutputFlow() const { return Output == "flow"; }

  static constexpr std::string_view TableName() { return "webhook"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaWebhook::Id, kHasDefault), Col("key", &SchemaWebhook::Key),
                      Col("flow_id", &SchemaWebhook::FlowID),
                      Col("auth_token", &SchemaWebhook::AuthToken, kDefaultNull),
                      Col("output", &SchemaWebhook::Output, kHasDefault),
                      Col("created_at", &SchemaWebhook::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaWebhook::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaWebhook::Id), utils::Field("key", &SchemaWebhook::Key),
                      utils::Field("flow_id", &SchemaWebhook::FlowID), utils::Field("flow", &SchemaWebhook::Flow),
                      utils::Field("auth_token", &SchemaWebhook::AuthToken),
                      utils::Field("output", &SchemaWebhook::Output),
                      utils::Field("created_at", &SchemaWebhook::CreatedAt),
                      utils::Field("updated_at", &SchemaWebhook::UpdatedAt)};
  }
};

// Link: create does nothing, update stamps.
Result<void> BeforeUpdate(Handle& h, SchemaLink& link);
// Webhook: create refuses an Output other than exactly "flow" or "none" with
// "invalid output type"; update only stamps (the output is not checked).
Result<void> BeforeCreate(Handle& h, SchemaWebhook& hook);
Result<void> BeforeUpdate(Handle& h, SchemaWebhook& hook);

// The first row whose key equals `key`; "record not found" when none.
Result<SchemaLink> FindLinkByKey(Handle& h, std::string_view key);
Result<SchemaWebhook> FindWebhookByKey(Handle& h, std::string_view key);

// Whether a row other than `except_id` (none when zero) holds `key`.
Result<bool> LinkKeyTaken(Handle& h, std::string_view key, const Uuid& except_id);
Result<bool> WebhookKeyTaken(Handle& h, std::string_view key, const Uuid& except_id);

// Every row by key.
Result<std::vector<SchemaLink>> ListLinksByKey(Handle& h);
Result<std::vector<SchemaWebhook>> ListWebhooksByKey(Handle& h);

}  // namespace quelta::db
