#pragma once
// Tables `flow`, `flow_active` and `flow_archive`: saved flows, the active
// definition of each activated flow, and every revision ever activated.
//
// Definitions are kept as the JSON text of the column; decoding them into a
// flow::TFlow is the caller's business, except in the save hooks, which copy the
// definition's name, description, mode and tags into the row.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/uuid.h"
#include "pkg/flow/flow.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// The mode column holds the mode text as written.
template <>
struct ColumnCodec<flow::TFlowMode> {
  static Param Write(const flow::TFlowMode& v) { return std::string(v); }
  static bool IsZero(const flow::TFlowMode& v) { return v.empty(); }
  static Result<void> Read(const Param& p, flow::TFlowMode& v) {
    v = flow::TFlowMode(p ? *p : std::string());
    return {};
  }
};

// One saved flow. A plain value.
struct SchemaFlow {
  Uuid Id;
  std::string Name;         // copied from the definition by the hooks
  std::string Description;  // copied from the definition
  flow::TFlowMode Mode;     // copied from the definition
  RawJson Definition;       // the TFlow JSON
  std::string DefinitionVersion;  // build version of the program that last saved it
  std::int64_t Revision = 0;      // raised by one whenever the saved definition changes
  bool Active = false;
  std::optional<std::int64_t> ActiveRevision;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;
  RawJson Tags;  // JSON array of the definition's tags, or null

  static constexpr std::string_view TableName() { return "flow"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaFlow::Id, kHasDefault),
                      Col("name", &SchemaFlow::Name),
                      Col("description", &SchemaFlow::Description, kDefaultNull),
                      Col("mode", &SchemaFlow::Mode, kHasDefault),
                      Col("definition", &SchemaFlow::Definition),
                      Col("definition_version", &SchemaFlow::DefinitionVersion, kHasDefault),
                      Col("revision", &SchemaFlow::Revision, kHasDefault),
                      Col("active", &SchemaFlow::Active, kHasDefault),
                      Col("active_revision", &SchemaFlow::ActiveRevision, kDefaultNull),
                      Col("created_at", &SchemaFlow::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaFlow::UpdatedAt, kHasDefault),
                      Col("tags", &SchemaFlow::Tags, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaFlow::Id),
                      utils::Field("name", &SchemaFlow::Name),
                      utils::Field("description", &SchemaFlow::Description),
                      utils::Field("mode", &SchemaFlow::Mode),
                      utils::Field("definition", &SchemaFlow::Definition),
                      utils::Field("definition_version", &SchemaFlow::DefinitionVersion),
                      utils::Field("revision", &SchemaFlow::Revision),
                      utils::Field("active", &SchemaFlow::Active),
                      utils::Field("active_revision", &SchemaFlow::ActiveRevision),
                      utils::Field("created_at", &SchemaFlow::CreatedAt),
                      utils::Field("updated_at", &SchemaFlow::UpdatedAt),
                      utils::Field("tags", &SchemaFlow::Tags)};
  }
};

// The active definition of one flow (at most one row per flow).
struct SchemaFlowActive {
  Uuid Id;
  Uuid FlowId;
  std::optional<SchemaFlow> Flow;  // the related flow row when loaded; no column
  flow::TFlowMode Mode;            // copied from the definition by the hooks
  RawJson Definition;
  std::int64_t Revision = 0;  // the flow revision it was activated from
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  static constexpr std::string_view TableName() { return "flow_active"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaFlowActive::Id, kHasDefault),
                      Col("flow_id", &SchemaFlowActive::FlowId),
                      Col("mode", &SchemaFlowActive::Mode, kHasDefault),
                      Col("definition", &SchemaFlowActive::Definition),
                      Col("revision", &SchemaFlowActive::Revision),
                      Col("created_at", &SchemaFlowActive::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaFlowActive::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaFlowActive::Id),
                      utils::Field("flow_id", &SchemaFlowActive::FlowId),
                      utils::Field("flow", &SchemaFlowActive::Flow),
                      utils::Field("mode", &SchemaFlowActive::Mode),
                      utils::Field("definition", &SchemaFlowActive::Definition),
                      utils::Field("revision", &SchemaFlowActive::Revision),
                      utils::Field("created_at", &SchemaFlowActive::CreatedAt),
                      utils::Field("updated_at", &SchemaFlowActive::UpdatedAt)};
  }
};

// One activated revision, kept for the record. No hooks.
struct SchemaFlowArchive {
  Uuid Id;
  Uuid FlowId;
  std::int64_t Revision = 0;
  std::optional<SchemaFlow> Flow;  // no column
  flow::TFlowMode Mode;
  RawJson Definition;
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  static constexpr std::string_view TableName() { return "flow_archive"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaFlowArchive::Id, kHasDefault),
                      Col("flow_id", &SchemaFlowArchive::FlowId),
                      Col("revision", &SchemaFlowArchive::Revision),
                      Col("mode", &SchemaFlowArchive::Mode, kHasDefault),
                      Col("definition", &SchemaFlowArchive::Definition),
                      Col("created_at", &SchemaFlowArchive::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaFlowArchive::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaFlowArchive::Id),
                      utils::Field("flow_id", &SchemaFlowArchive::FlowId),
                      utils::Field("revision", &SchemaFlowArchive::Revision),
                      utils::Field("flow", &SchemaFlowArchive::Flow),
                      utils::Field("mode", &SchemaFlowArchive::Mode),
                      utils::Field("definition", &SchemaFlowArchive::Definition),
                      utils::Field("created_at", &SchemaFlowArchive::CreatedAt),
                      utils::Field("updated_at", &SchemaFlowArchive::UpdatedAt)};
  }
};

// Create: decodes Definition (its error refuses the insert unchanged), copies
// name, description, mode and tags from it, sets DefinitionVersion to the build
// version, Revision to 1 and Active to false whatever the caller put there.
Result<void> BeforeCreate(Handle& h, SchemaFlow& f);
// Update: the same copies (revision and active flag left alone); then loads the
// stored row through `h` ("could not find current record for flow %s: %s"),
// compares the stored and the new definition member by member and raises
// Revision to the stored revision plus one when they differ; stamps UpdatedAt.
Result<void> BeforeUpdate(Handle& h, SchemaFlow& f);
// Both decode Definition and set Mode from it; the update also stamps.
Result<void> BeforeCreate(Handle& h, SchemaFlowActive& f);
Result<void> BeforeUpdate(Handle& h, SchemaFlowActive& f);

// The flow columns that list answers carry as the summary of a record's flow
// (no definition, no tags); a schedule-trigger sync loads the same with each
// trigger.
std::vector<std::string> FlowListSummaryColumns();
std::vector<std::string> SyncSchedulerCacheFlowColumns();
// The flow columns that the answer about one record carries as its flow summary.
std::vector<std::string> FlowDetailSummaryColumns();

// The flow row with id `id`; "record not found" when none.
Result<SchemaFlow> FindFlowById(Handle& h, std::string_view id, const std::vector<std::string>& columns = {});
// The active row of the flow `flow_id`; "record not found" when none.
Result<SchemaFlowActive> FindFlowActiveByFlowId(Handle& h, std::string_view flow_id);
// Whether a flow other than `exclude_id` (ignored when empty) has the name `name`.
Result<bool> FlowNameExists(Handle& h, std::string_view name, std::string_view exclude_id);

// Every flow row by name, with all columns or only `columns`.
Result<std::vector<SchemaFlow>> ListFlowsByName(Handle& h, const std::vector<std::string>& columns = {});

// A flow as a reference list names it.
struct FlowRef {
  std::string Id;
  std::string Mode;
  std::string Name;
};
// A flow other than `flow_id` with a node whose configuration names `flow_id` as
// its "flowId" (a subflow call); nullopt when there is none.
Result<std::optional<FlowRef>> FindFlowReferencing(Handle& h, std::string_view flow_id);
// Every such flow, each once, by name.
Result<std::vector<FlowRef>> ListUpstreamFlows(Handle& h, std::string_view flow_id);

// A node of a saved definition that a node search found.
struct FlowNodeMatch {
  std::string FlowId, FlowMode, FlowName;
  std::string NodeId, NodeType, NodeName;
};
// Up to 50 nodes whose JSON text matches the case-insensitive regular expression
// `pattern`, by flow id, then node name.
Result<std::vector<FlowNodeMatch>> SearchFlowNodes(Handle& h, std::string_view pattern);

// Activates flow `f` (read just before) in one transaction: its active row, the
// archived revision (once per revision), the row's active flags. Failures:
// "failed to insert active flow record[: %s]", "Unable to add flow revision to
// archive[: %s]", "Unable to activate flow, update failed: %s", "Unable to activate
// flow, updated 0 rows", "Unable to activate flow, commit failed %s". A failure
// made by a database error carries its step's words in `step` (up to the "%s").
Result<void> ActivateFlow(Handle& h, const SchemaFlow& f);
// Publishes the saved revision of the active flow `f` in one transaction: its
// active row takes the saved definition in place (never absent meanwhile), the
// revision is archived (once per revision), active_revision follows. Failures:
// "Unable to publish flow: %s", "Unable to publish flow, flow is not active",
// "Unable to publish flow, update of the active flow failed: %s", "Unable to
// publish flow, no active flow record", "Unable to add flow revision to archive:
// %s", "Unable to publish flow, update failed: %s", "Unable to publish flow,
// commit failed %s"; `step` as for ActivateFlow.
Result<void> PublishFlow(Handle& h, const SchemaFlow& f);
// Deactivates it: no active row, the active flags cleared. Failures: "failed to
// remove active flow record: %s", "Unable to deactivate flow: %s".
Result<void> DeactivateFlow(Handle& h, const SchemaFlow& f);

// The flow rows with the given ids, by id, with all columns or only `columns`
// ("id" is always read). Ids without a row are missing from the map.
Result<std::map<Uuid, SchemaFlow>> LoadFlows(Handle& h, const std::vector<Uuid>& ids,
                                             const std::vector<std::string>& columns = {});

// Fills the `Flow` member of each record from its `FlowID`/`FlowId` with one query.
// Records whose flow has no row keep an empty (or absent) `Flow`.
template <class R>
Result<void> AttachFlows(Handle& h, std::vector<R>& records, const std::vector<std::string>& columns = {}) {
  auto flow_id = [](const R& r) -> const Uuid& {
    if constexpr (requires { r.FlowID; }) return r.FlowID;
    else return r.FlowId;
  };
  std::vector<Uuid> ids;
  for (const auto& r : records) ids.push_back(flow_id(r));
  auto flows = LoadFlows(h, ids, columns);
  if (!flows) return std::unexpected(flows.error());
  for (auto& r : records) {
    auto it = flows->find(flow_id(r));
    if (it != flows->end()) r.Flow = it->second;
  }
  return {};
}

}  // namespace quelta::db
