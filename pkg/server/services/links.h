#pragma once
// The LinkService and the WebhookService: the rules of the keyed entry points
// to a flow, links (web flows) and webhooks (task and graph flows).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_link.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// Owns the checks and writes of link rows. Every write that reached the table
// drops the cached row of the old key and of the new one, so the inbound side
// serves the change at once. Every record given back carries a summary of its
// flow: lists the list columns, the others the detail columns. Holds no state
// of its own; shared by every handler thread.
class LinkService {
 public:
  LinkService(std::shared_ptr<db::Pool> db, StoreCache& store);

  Outcome<std::vector<db::SchemaLink>> List();
  Outcome<db::SchemaLink> Get(std::string_view id);
  // Refusals: the key taken, the flow missing or no web flow, the write failing.
  Outcome<db::SchemaLink> Create(db::SchemaLink rec);
  // Takes the key and the flow of `edit` where they are set. Refusals: no such
  // link, the key taken, the write failing.
  Outcome<db::SchemaLink> Update(std::string_view id, const db::SchemaLink& edit);
  Outcome<void> Delete(std::string_view id);

 private:
  const std::shared_ptr<db::Pool> db_;
  StoreCache& store_;
};

// Owns the checks and writes of webhook rows, as LinkService does for links;
// tokens shorter than 16 characters are refused (an empty one clears it).
class WebhookService {
 public:
  WebhookService(std::shared_ptr<db::Pool> db, StoreCache& store);

  Outcome<std::vector<db::SchemaWebhook>> List();
  Outcome<db::SchemaWebhook> Get(std::string_view id);
  // Refusals: the key taken, the flow missing or neither task nor graph, a short
  // token, the write failing.
  Outcome<db::SchemaWebhook> Create(db::SchemaWebhook rec);
  // Takes key, flow, output and token of `edit`. Refusals: no such webhook, the
  // key taken, a short token, the write failing.
  Outcome<db::SchemaWebhook> Update(std::string_view id, const db::SchemaWebhook& edit);
  Outcome<void> Delete(std::string_view id);

 private:
  const std::shared_ptr<db::Pool> db_;
  StoreCache& store_;
};

}  // namespace quelta::server
