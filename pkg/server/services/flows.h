#pragma once
// The FlowService: the rules of the flow endpoints.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_flow.h"
#include "pkg/flow/flow.h"
#include "pkg/registry/registry.h"
#include "pkg/server/runtime/store_cache.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// The first issue of an invalid definition as a refusal (422, `prefix` before
// the issue's text, its target named), or none for a valid one.
std::optional<Refusal> FirstIssue(const flow::TFlow& def, const registry::Registry& types, std::string_view prefix);

// Owns the checks and writes of flow rows: names, definitions, ids, activation,
// deletion with the records that refer to a flow. Every write that reached the
// table drops the flow's cached definitions. Holds no state of its own; shared by
// every handler thread.
class FlowService {
 public:
  // `types` are the node types definitions are checked against.
  FlowService(std::shared_ptr<db::Pool> db, StoreCache& store, const registry::Registry& types);

  // Creates the flow `rec` (its definition checked; with `preserveId` under the
  // definition's id, else a new one): the row as stored. Refusals: the name
  // taken, a definition that does not parse or is invalid, an id that cannot be
  // kept or is taken, the write failing.
  Outcome<db::SchemaFlow> Create(db::SchemaFlow rec, bool preserveId);
  // Every flow by name, with the list columns.
  Outcome<std::vector<db::SchemaFlow>> List();
  // The flow row `id`.
  Outcome<db::SchemaFlow> Get(const std::string& id);
  // Saves the name and definition of `posted` into flow `id`: the row as stored.
  // Refusals: no such flow, the name taken, a definition that does not parse, is
  // invalid or names another flow, the write failing.
  Outcome<db::SchemaFlow> Update(const std::string& id, const db::SchemaFlow& posted);
  // Deletes flow `id` unless another flow or a webhook, link or trigger refers to it.
  Outcome<void> Delete(const std::string& id);
  // Activates / deactivates flow `id`: the row after the change. Activating an
  // active flow whose saved revision is newer than its active one publishes that
  // revision (runs under way finish on theirs); with none newer: "Already active".
  Outcome<db::SchemaFlow> Activate(const std::string& id);
  Outcome<db::SchemaFlow> Deactivate(const std::string& id);
  // The flows that run flow `id` as a subflow.
  Outcome<std::vector<db::FlowRef>> Upstreams(const std::string& id);
  // The nodes whose text matches `pattern` (3 to 100 characters).
  Outcome<std::vector<db::FlowNodeMatch>> SearchNodes(const std::string& pattern);

 private:
  // The stored row `id`, or the refusal of its read (503, 404 "Not found").
  Outcome<db::SchemaFlow> stored(const std::string& id);
  // The row after an activation step, or the refusal of its read with `missing`.
  Outcome<db::SchemaFlow> afterStep(const std::string& id, std::string_view missing);

  const std::shared_ptr<db::Pool> db_;
  StoreCache& store_;
  const registry::Registry& types_;
};

}  // namespace quelta::server
