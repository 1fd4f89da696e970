/*
 * Keeps saved flows, their active definitions and their archived revisions in step in PostgreSQL.
 * The save hooks decode a definition's JSON and copy its name, description, mode and tags into the
 * flow row, and an update raises the revision when the decoded definition differs from the stored
 * one. Activation creates the flow_active row from a flow, and publishing later refreshes that row
 * from the saved flow, so a flow must be active before it can be published. Both archive a
 * revision at its first use and do their writes in one transaction. The node queries share one SQL
 * fragment that unpacks stored definitions into rows.
 */
#include "pkg/db/schema_flow.h"

#include <algorithm>

#include "pkg/db/stamp.h"
#include "pkg/utils/json.h"

namespace quelta::db {
namespace {

// The JSON text of the definition's tags: an array of texts, or null when the
// definition has none.
std::string TagsJson(const flow::TFlow& def) {
  // Absent tags give null, but a list that is present and empty gives [].
  if (!def.Tags) return "null";
  std::string out = "[";
  for (const auto& tag : *def.Tags) {
    // Before the first tag out holds only the bracket, so its size is 1 and no comma is written;
    // tags a and b give ["a","b"].
    if (out.size() > 1) out += ',';
    utils::AppendJsonString(out, tag);
  }
  return out + "]";
}

// An empty column reads as JSON null, as its JSON form writes it.
std::string_view DefinitionText(const RawJson& json) {
  // The result is a view into json.text, so it must not outlive json or a change to it.
  return json.empty() ? std::string_view("null") : std::string_view(json.text);
}

Result<void> DeriveFromDefinition(Handle& h, SchemaFlow& f) {
  flow::TFlow def;
  // Decoding goes into a local value, so a definition that fails to decode leaves f untouched.
  auto ok = flow::FromJson(DefinitionText(f.Definition), def);
  if (!ok) return ok;
  f.Name = def.Name;
  f.Description = def.Description;
  f.Mode = def.Mode;
  f.Tags.text = TagsJson(def);
  f.DefinitionVersion = h.BuildVersion();
  return {};
}

// Encodes a definition and decodes the text again, so both sides of the
// comparison went through the same normalisation.
Result<flow::TFlow> RoundTrip(std::string_view text, std::string_view encode_failure) {
  flow::TFlow first;
  if (auto ok = flow::FromJson(text, first); !ok)
    return Fail("unable to update flow, json deserialization failed", ok.error());
  const std::string encoded = flow::ToJson(first);
  // ToJson returns plain text with no error value, so empty text is taken as the sign of failure.
  if (encoded.empty()) return Fail(std::string(encode_failure) + ": encoding gave no text");
  flow::TFlow second;
  if (auto ok = flow::FromJson(encoded, second); !ok)
    return Fail("unable to update flow, json deserialization failed", ok.error());
  return second;
}

// flow_active has no name, description or tags columns, so its hooks need the mode alone; mode
// keeps its old value when decoding fails.
Result<void> ModeFromDefinition(flow::TFlowMode& mode, const RawJson& definition) {
  flow::TFlow def;
  auto ok = flow::FromJson(DefinitionText(definition), def);
  if (!ok) return ok;
  mode = def.Mode;
  return {};
}

}  // namespace

Result<void> BeforeCreate(Handle& h, SchemaFlow& f) {
  auto ok = DeriveFromDefinition(h, f);
  if (!ok) return ok;
  // A new row starts at revision 1 and inactive even if the caller filled these members;
  // ActivateFlow is what sets the active flag later.
  f.Revision = 1;
  f.Active = false;
  return {};
}

Result<void> BeforeUpdate(Handle& h, SchemaFlow& f) {
  // This runs before the row is locked, so a definition that cannot be decoded fails without a
  // query. The lock taken below lasts only as long as the surrounding transaction, so h must be
  // the handle of the transaction that also does the write.
  auto ok = DeriveFromDefinition(h, f);
  if (!ok) return ok;
  // The row stays locked until the write commits, so two saves of one flow
  // cannot both raise the revision from the same stored value.
  auto stored = Find<SchemaFlow>(h, "WHERE \"id\" = $1 LIMIT 1 FOR UPDATE", {f.Id.ToString()});
  // A failed query and a missing row share this message; for a missing row nothing follows the
  // last colon.
  if (!stored || stored->empty())
    return Fail("could not find current record for flow " + f.Id.ToString() + ": " +
                (stored ? std::string() : stored.error().message));
  const SchemaFlow& current = stored->front();
  auto before = RoundTrip(DefinitionText(current.Definition), "unable to update flow, json serialization failed");
  if (!before) return std::unexpected(before.error());
  auto after = RoundTrip(DefinitionText(f.Definition), "unable to update flow, json serialization failed on current record");
  if (!after) return std::unexpected(after.error());
  // The new number comes from the locked row, not from the caller: with 4 stored, a changed
  // definition gets 5 even if f arrived with 2. When the definitions are equal, f.Revision stays
  // as the caller passed it.
  if (!(*before == *after)) f.Revision = current.Revision + 1;
  f.UpdatedAt = Now();
  return {};
}

Result<void> BeforeCreate(Handle&, SchemaFlowActive& f) { return ModeFromDefinition(f.Mode, f.Definition); }

Result<void> BeforeUpdate(Handle&, SchemaFlowActive& f) {
  auto ok = ModeFromDefinition(f.Mode, f.Definition);
  if (!ok) return ok;
  f.UpdatedAt = Now();
  return {};
}

std::vector<std::string> FlowListSummaryColumns() {
  return {"id", "name", "description", "mode", "definition_version", "revision",
          "active", "active_revision", "created_at", "updated_at"};
}

// Both callers share one list, so a column added for list answers is also loaded by the scheduler
// sync.
std::vector<std::string> SyncSchedulerCacheFlowColumns() { return FlowListSummaryColumns(); }

std::vector<std::string> FlowDetailSummaryColumns() {
  return {"id", "name", "description", "mode", "created_at", "updated_at"};
}

Result<SchemaFlow> FindFlowById(Handle& h, std::string_view id, const std::vector<std::string>& columns) {
  return FindById<SchemaFlow>(h, id, columns);
}

Result<SchemaFlowActive> FindFlowActiveByFlowId(Handle& h, std::string_view flow_id) {
  return FirstByUuid<SchemaFlowActive>(h, "flow_id", flow_id);
}

Result<bool> FlowNameExists(Handle& h, std::string_view name, std::string_view exclude_id) {
  // The id column is compared with a uuid, and empty text is not a valid one, so a call without an
  // exclusion needs its own query.
  auto n = exclude_id.empty()
               ? QueryInt(h, "SELECT count(*) FROM flow WHERE name = $1", {std::string(name)})
               : QueryInt(h, "SELECT count(*) FROM flow WHERE name = $1 AND id <> $2",
                          {std::string(name), std::string(exclude_id)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<std::vector<SchemaFlow>> ListFlowsByName(Handle& h, const std::vector<std::string>& columns) {
  return Find<SchemaFlow>(h, "ORDER BY name ASC", {}, columns);
}

namespace {

// The nodes of every saved definition, as rows (f = flow, n = node).
constexpr std::string_view kNodeScan =
    " FROM flow f, jsonb_array_elements(CASE WHEN jsonb_typeof(f.definition->'nodes') = 'array'"
    " THEN f.definition->'nodes' ELSE '[]'::jsonb END) n ";

// A NULL column becomes empty text, for example the name of a node that has none.
std::string Text(const Rows& rows, std::size_t i, std::string_view column) { return rows.Get(i, column).value_or(""); }

std::vector<FlowRef> FlowRefs(const Rows& rows) {
  std::vector<FlowRef> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.push_back({Text(rows, i, "id"), Text(rows, i, "mode"), Text(rows, i, "name")});
  return out;
}

}  // namespace

Result<std::optional<FlowRef>> FindFlowReferencing(Handle& h, std::string_view flow_id) {
  // The shared fragment ends in a space, so the WHERE clause can follow directly. Its CASE gives
  // an empty array when nodes is missing or not an array, because jsonb_array_elements would
  // otherwise fail the whole query; such a flow simply yields no rows. Ids are compared as text,
  // so flow_id must be in the lower-case hyphenated form that PostgreSQL prints.
  auto rows = h.Query(std::string("SELECT f.id::text AS id, f.mode AS mode, f.name AS name") + std::string(kNodeScan) +
                          "WHERE f.id::text <> $1 AND n->'config'->>'flowId' = $1 LIMIT 1",
                      {std::string(flow_id)});
  if (!rows) return std::unexpected(rows.error());
  auto refs = FlowRefs(*rows);
  if (refs.empty()) return std::optional<FlowRef>();
  return std::optional<FlowRef>(std::move(refs.front()));
}

Result<std::vector<FlowRef>> ListUpstreamFlows(Handle& h, std::string_view flow_id) {
  // The scan gives one row per node, so a flow with two nodes that call flow_id would appear twice
  // without DISTINCT.
  auto rows = h.Query(std::string("SELECT DISTINCT f.id::text AS id, f.mode AS mode, f.name AS name") +
                          std::string(kNodeScan) +
                          "WHERE f.id::text <> $1 AND n->'config'->>'flowId' = $1 ORDER BY name ASC",
                      {std::string(flow_id)});
  if (!rows) return std::unexpected(rows.error());
  return FlowRefs(*rows);
}

Result<std::vector<FlowNodeMatch>> SearchFlowNodes(Handle& h, std::string_view pattern) {
  // The pattern runs over the node's entire JSON text, so it can match key names and configuration
  // values as well as the name. A malformed regular expression comes back as a database error.
  // Sorting happens before the limit, so the 50 rows kept are the first in that order.
  auto rows = h.Query(
      std::string("SELECT f.id::text AS flow_id, f.mode AS flow_mode, f.name AS flow_name, n->>'id' AS node_id,"
                  " n->>'type' AS node_type, n->>'name' AS node_name") +
          std::string(kNodeScan) + "WHERE n::text ~* $1 ORDER BY f.id, n->>'name' LIMIT 50",
      {std::string(pattern)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<FlowNodeMatch> out;
  for (std::size_t i = 0; i < rows->size(); ++i)
    out.push_back({Text(*rows, i, "flow_id"), Text(*rows, i, "flow_mode"), Text(*rows, i, "flow_name"),
                   Text(*rows, i, "node_id"), Text(*rows, i, "node_type"), Text(*rows, i, "node_name")});
  return out;
}

namespace {

// The failure of step `step` (its words, with their separator) made by the
// database error `inner`: the step's words, then the inner error's, with its code;
// the step's words are the error's `step`.
Error StepFailure(std::string_view step, const Error& inner) {
  // With the step "Unable to activate flow: " and the inner message "timeout", the message reads
  // "Unable to activate flow: timeout", while code and constraint stay those of the database
  // error.
  return Error{std::string(step) + inner.message, inner.code, inner.constraint, std::string(step)};
}

}  // namespace

Result<void> ActivateFlow(Handle& h, const SchemaFlow& f) {
  std::optional<Error> failure;  // set by the step that failed inside the transaction
  // Keeps a copy of the error outside the transaction, so that after it ends a failed step can be
  // told from a failed commit.
  auto fail = [&](Error e) {
    failure = std::move(e);
    return std::unexpected(*failure);
  };
  auto done = h.Transaction([&](Handle& tx) -> Result<void> {
    SchemaFlowActive active;
    active.FlowId = f.Id;
    active.Mode = f.Mode;
    active.Definition = f.Definition;
    active.Revision = f.Revision;
    // An existing active row is not overwritten: a false result means the flow already has one,
    // which is reported as a conflict.
    auto inserted = CreateIfAbsent(tx, active);
    if (!inserted) return fail(StepFailure("failed to insert active flow record: ", inserted.error()));
    if (!*inserted) return fail(Error{"failed to insert active flow record", ErrorCode::kConflict});

    // A flow that was deactivated and is activated again at the same revision already has its
    // archive row, so the insert is skipped.
    auto archived = First<SchemaFlowArchive>(tx, "WHERE flow_id = $1 AND revision = $2",
                                             {f.Id.ToString(), std::to_string(f.Revision)});
    if (!archived) {
      // Copies from the flow_active row inserted above, so that insert must come first; no row
      // copied counts as a failure.
      auto n = tx.Exec(
          "INSERT INTO flow_archive (flow_id, revision, mode, definition) "
          "SELECT flow_id, revision, mode, definition FROM flow_active WHERE flow_id = $1",
          {f.Id.ToString()});
      if (!n) return fail(StepFailure("Unable to add flow revision to archive: ", n.error()));
      if (*n == 0) return fail(Error{"Unable to add flow revision to archive", ErrorCode::kInternal});
    }
    // Reads revision from the flow row itself while setting active_revision.
    auto n = tx.Exec("UPDATE flow SET active = true, active_revision = revision, updated_at = now() WHERE id = $1",
                     {f.Id.ToString()});
    if (!n) return fail(StepFailure("Unable to activate flow, update failed: ", n.error()));
    if (*n == 0) return fail(Error{"Unable to activate flow, updated 0 rows", ErrorCode::kNotFound});
    return {};
  });
  if (done) return {};
  // If failure is empty here, no step reported an error and the transaction itself failed.
  if (failure) return std::unexpected(*failure);
  return std::unexpected(StepFailure("Unable to activate flow, commit failed ", done.error()));
}

Result<void> PublishFlow(Handle& h, const SchemaFlow& f) {
  std::optional<Error> failure;
  auto fail = [&](Error e) {
    failure = std::move(e);
    return std::unexpected(*failure);
  };
  auto done = h.Transaction([&](Handle& tx) -> Result<void> {
    // The saved row, locked: a save that commits meanwhile waits, so the revision
    // published is the one whose definition is copied.
    auto saved = tx.Query("SELECT revision FROM flow WHERE id = $1 AND active FOR UPDATE", {f.Id.ToString()});
    if (!saved) return fail(StepFailure("Unable to publish flow: ", saved.error()));
    // No row means either that the flow does not exist or that it is inactive; the query does not
    // tell them apart.
    if (saved->size() == 0) return fail(Error{"Unable to publish flow, flow is not active", ErrorCode::kNotFound});
    // The active row changes in place: no reader ever finds the flow without one.
    auto n = tx.Exec(
        "UPDATE flow_active a SET definition = f.definition, revision = f.revision, mode = f.mode, updated_at = now() "
        "FROM flow f WHERE f.id = a.flow_id AND a.flow_id = $1",
        {f.Id.ToString()});
    if (!n) return fail(StepFailure("Unable to publish flow, update of the active flow failed: ", n.error()));
    if (*n == 0) return fail(Error{"Unable to publish flow, no active flow record", ErrorCode::kNotFound});
    // Must follow the update of flow_active, since it copies the revision from there. Publishing
    // revision 5 a second time finds it archived and inserts nothing, which is a success, so the
    // row count is not checked.
    auto archived = tx.Exec(
        "INSERT INTO flow_archive (flow_id, revision, mode, definition) "
        "SELECT flow_id, revision, mode, definition FROM flow_active a WHERE flow_id = $1 AND NOT EXISTS "
        "(SELECT 1 FROM flow_archive r WHERE r.flow_id = a.flow_id AND r.revision = a.revision)",
        {f.Id.ToString()});
    if (!archived) return fail(StepFailure("Unable to add flow revision to archive: ", archived.error()));
    // The row was locked at the start of the transaction, so it still exists and revision still
    // has the value that was published.
    auto flags = tx.Exec("UPDATE flow SET active_revision = revision, updated_at = now() WHERE id = $1",
                         {f.Id.ToString()});
    if (!flags) return fail(StepFailure("Unable to publish flow, update failed: ", flags.error()));
    return {};
  });
  if (done) return {};
  if (failure) return std::unexpected(*failure);
  return std::unexpected(StepFailure("Unable to publish flow, commit failed ", done.error()));
}

Result<void> DeactivateFlow(Handle& h, const SchemaFlow& f) {
  std::optional<Error> failure;
  auto done = h.Transaction([&](Handle& tx) -> Result<void> {
    // Deleting no row is not an error, so deactivating an inactive flow succeeds. The archive rows
    // stay.
    auto removed = tx.Exec("DELETE FROM flow_active WHERE flow_id = $1", {f.Id.ToString()});
    if (!removed) {
      failure = StepFailure("failed to remove active flow record: ", removed.error());
      return std::unexpected(*failure);
    }
    auto n = tx.Exec("UPDATE flow SET active = false, active_revision = NULL, updated_at = now() WHERE id = $1",
                     {f.Id.ToString()});
    if (!n) {
      failure = StepFailure("Unable to deactivate flow: ", n.error());
      return std::unexpected(*failure);
    }
    return {};
  });
  if (done) return {};
  if (failure) return std::unexpected(*failure);
  return std::unexpected(StepFailure("Unable to deactivate flow: ", done.error()));
}

Result<std::map<Uuid, SchemaFlow>> LoadFlows(Handle& h, const std::vector<Uuid>& ids,
                                             const std::vector<std::string>& columns) {
  std::map<Uuid, SchemaFlow> out;
  // With no ids the answer is an empty map, and no query is made.
  if (ids.empty()) return out;
  // The ids travel as one array parameter: '{id1,id2,...}'.
  std::string array = "{";
  for (const auto& id : ids) {
    // Ids are hexadecimal digits and hyphens, so they need no quoting inside the array text.
    if (array.size() > 1) array += ',';
    array += id.ToString();
  }
  array += '}';
  std::vector<std::string> selected = columns;
  // The map is keyed by id, so a column list without it would leave the rows with no usable key.
  // An empty list is left alone because it already means all columns.
  if (!selected.empty() && std::find(selected.begin(), selected.end(), "id") == selected.end())
    selected.insert(selected.begin(), "id");
  auto flows = Find<SchemaFlow>(h, "WHERE \"id\" = ANY($1::uuid[])", {array}, selected);
  if (!flows) return std::unexpected(flows.error());
  for (auto& f : *flows) out.emplace(f.Id, std::move(f));
  return out;
}

}  // namespace quelta::db
