/*
 * Creates, saves, activates, deletes and searches flow rows for the endpoints, and turns each
 * failure into a refusal with an HTTP status and a text. Changes run their checks first and reach
 * the database last, so a request refused by a check writes nothing. Writes to an existing flow go
 * through StoreCache::WriteFlow with the flow's id and the database call, while Create inserts
 * directly. Another request may change the table between a check and its write, so constraint
 * errors and row counts are judged again afterwards.
 */
#include "pkg/server/services/flows.h"

#include <cstdio>

#include "pkg/db/record.h"
#include "pkg/flowvalidator/validator.h"
#include "pkg/utils/uuid.h"

namespace quelta::server {

namespace {

// The words of the flow endpoints' answers.
namespace flow_words {
constexpr std::string_view kNameTaken = "A flow with this name already exists";
constexpr std::string_view kNameConstraint = "flow_name_key";  // the table's unique name
constexpr std::string_view kOtherNameTaken = "Another flow with this name already exists";
constexpr std::string_view kUnparsable = "could not parse flow definition";
constexpr std::string_view kIdNotPreservable =
    "The ID of the new flow definition cannot be preserved, because it is not a valid UUID";
constexpr std::string_view kIdTaken = "A flow with this ID already exists";
constexpr std::string_view kNoNewId = "could not generate ID for new flow";
constexpr std::string_view kNotSaved = "failed to save new flow";
// Create and update use their own prefix for the same issue, differing only in the first letter's
// case.
constexpr std::string_view kCreateIssue = "validation issue: ";
constexpr std::string_view kUpdateIssue = "Validation issue: ";
constexpr std::string_view kIdMismatch = "The ID of the flow definition does not match the ID of the flow";
constexpr std::string_view kListFailed = "failed to list flows: ";
constexpr std::string_view kGetFailed = "failed to retrieve flow: ";
constexpr std::string_view kGetMissing = "failed to retrieve flow: DB error: record not found";
constexpr std::string_view kUpdateFailed = "failed to update flow: ";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kFlowNotFound = "Flow not found";
constexpr std::string_view kDeleteFailed = "Failed to delete flow: ";
constexpr std::string_view kReferenced = "Delete failed because flow is referenced by another flow: ";
constexpr std::string_view kAlreadyActive = "Already active";
constexpr std::string_view kNotActive = "Flow is not active";
constexpr std::string_view kGoneAfterActivation = "!? flow not found after activation. Did the DB go away?";
constexpr std::string_view kGoneAfterDeactivation = "!? flow not found after deactivation. Did the DB go away?";
constexpr std::string_view kUpstreamsFailed = "Failed to retrieve upstream flows: ";
constexpr std::string_view kQueryLength = "query must be 3-100 characters";
constexpr std::string_view kBadPattern = "Search failed: invalid regular expression";
constexpr std::string_view kSearchFailed = "Search failed: ";

// A delete the database refused, by the constraint of the rows still referring
// to the flow.
struct Association {
  std::string_view Constraint;
  std::string_view Words;
};
// The names must equal the constraint names in the database schema. A constraint that is not
// listed still refuses the delete, but is answered with the general text of QueryFailure.
constexpr Association kAssociations[] = {
    {"fk_webhook_flow_id", "Delete failed, remove webhook associations first"},
    {"fk_link_flow_id", "Delete failed, remove link associations first"},
    {"fk_trigger_schedule_flow_id", "Delete failed, remove schedule trigger associations first"},
    {"fk_trigger_event_flow_id", "Delete failed, remove event trigger associations first"},
};
}  // namespace flow_words

// Given to the name check as the id to leave out when a posted flow carries none.
constexpr std::string_view kZeroUuid = "00000000-0000-0000-0000-000000000000";

// Decodes a stored or posted definition; no definition gives the empty one.
Result<flow::TFlow> DecodeDefinition(const db::RawJson& def) {
  // An absent definition is not a parse error here; the empty flow goes on to validation, which
  // decides about it.
  if (def.text.empty() || def.text == "null") return flow::TFlow{};
  return flow::FromJson(def.text);
}

// A failed activation or deactivation step: 503 when the database cannot be
// reached; else 404 with the step's own words, the database's text after them
// replaced by QueryFailure's (the log gets the whole text).
std::unexpected<Refusal> RefuseStep(std::string_view what, const Error& err) {
  // Tested first, so that an outage is answered as 503 and not as a failed step with 404.
  if (db::IsUnavailable(err)) return RefuseQuery({.Status = 404, .Prefix = ""}, what, err);
  if (err.step.empty()) return Refuse(404, err.message);  // a step's text without a database error
  return Refuse(404, err.step + QueryFailure(what, err));
}

}  // namespace

std::optional<Refusal> FirstIssue(const flow::TFlow& def, const registry::Registry& types, std::string_view prefix) {
  auto v = flowvalidator::Validate(def, types);
  if (v.Ok) return std::nullopt;
  // An invalid verdict may come without issues, and front() on an empty list would be undefined
  // behaviour.
  if (v.Issues.empty()) return Refusal{.Status = 422, .Text = std::string(prefix) + "invalid flow"};
  const auto& issue = v.Issues.front();
  return Refusal{.Status = 422, .Text = std::string(prefix) + issue.Text, .IssueTarget = flowvalidator::FormatTarget(issue.Target)};
}

// The pool is shared, but `store` and `types` are kept as references and must outlive the service.
FlowService::FlowService(std::shared_ptr<db::Pool> db, StoreCache& store, const registry::Registry& types)
    : db_(std::move(db)), store_(store), types_(types) {}

// Checks the name, parses the definition, settles the id, validates and then inserts. The row and
// its definition leave here with the same id, which Update later insists on.
Outcome<db::SchemaFlow> FlowService::Create(db::SchemaFlow rec, bool preserveId) {
  auto taken = store_.flowNameExists(rec.Name, "");
  if (!taken) return RefuseQuery({.Status = 422, .Prefix = ""}, "[flows] name check", taken.error());
  if (*taken) return Refuse(422, flow_words::kNameTaken);
  auto def = DecodeDefinition(rec.Definition);
  if (!def) return Refuse(422, flow_words::kUnparsable);

  if (preserveId) {
    auto id = db::Uuid::Parse(def->Id);
    if (!id) return Refuse(422, flow_words::kIdNotPreservable);
    rec.Id = *id;
    // The id is written back in the form ToString gives, so the definition and the row spell it
    // alike and the comparison below can be a plain one.
    def->Id = id->ToString();
    auto existing = store_.GetFlowDef("test", def->Id);
    // Only an outage stops the creation here. Any other failed lookup counts as the id being free,
    // and the insert has the last word.
    if (!existing && db::IsUnavailable(existing.error())) return Refuse(503, kDatabaseUnavailable);
    if (existing && (*existing)->Def().Id == def->Id) return Refuse(422, flow_words::kIdTaken);
  } else {
    // The posted id is discarded. Validation sees this fixed text, and the real id is set only
    // after the definition has passed.
    def->Id = "unvalidated-flow-id";
  }
  if (auto issue = FirstIssue(*def, types_, flow_words::kCreateIssue)) return std::unexpected(std::move(*issue));
  if (!preserveId) {
    auto id = db::Uuid::Parse(utils::NewUuid());
    if (!id) return Refuse(422, flow_words::kNoNewId);
    rec.Id = *id;
    def->Id = id->ToString();
  }
  // The definition is written out anew because its id may have changed since it was parsed;
  // storing the posted text would keep the old one.
  rec.Definition = db::RawJson{flow::ToJson(*def)};
  // A name taken since the check above is refused by the table's unique name at this point, and is
  // answered with the kNotSaved text.
  if (auto ok = db::Create(*db_, rec); !ok)
    return RefuseQuery({.Status = 422, .Prefix = flow_words::kNotSaved, .Words = ErrorWords::kNone}, "[flows] create",
                       ok.error());
  return rec;
}

Outcome<std::vector<db::SchemaFlow>> FlowService::List() {
  // The definition is not among the columns read, so callers must not expect one in the listed
  // rows.
  auto rows = db::ListFlowsByName(*db_, {"id", "name", "description", "mode", "tags", "definition_version", "revision",
                                         "active", "active_revision", "created_at", "updated_at"});
  if (!rows) return RefuseQuery({.Status = 500, .Prefix = flow_words::kListFailed}, "[flows] list", rows.error());
  return std::move(*rows);
}

Outcome<db::SchemaFlow> FlowService::Get(const std::string& id) {
  db::SchemaFlow rec;
  // The lookup has three outcomes: an error, false for no such row, and true with `rec` filled.
  auto found = store_.GetFlow(id, rec);
  if (!found) return RefuseQuery({.Status = 500, .Prefix = flow_words::kGetFailed}, "[flows] get", found.error());
  // A missing row is answered with 500 here, whereas stored() answers it with 404.
  if (!*found) return Refuse(500, flow_words::kGetMissing);
  return rec;
}

Outcome<db::SchemaFlow> FlowService::stored(const std::string& id) {
  db::SchemaFlow rec;
  auto found = store_.GetFlow(id, rec);
  if (!found) return RefuseRead("[flows] get", found.error());
  if (!*found) return Refuse(404, flow_words::kNotFound);
  return rec;
}

// Loads the stored row, checks the posted name and definition, and writes the changed row back.
// Only the name and definition are taken from the body; other posted fields, such as the active
// flag, have no effect.
Outcome<db::SchemaFlow> FlowService::Update(const std::string& id, const db::SchemaFlow& posted) {
  auto row = stored(id);
  if (!row) return row;
  db::SchemaFlow& rec = *row;
  // The row left out of the name check is the one the body names, not `id`, so a flow saved under
  // an unchanged name has to carry its own id.
  const std::string exclude = posted.Id.IsZero() ? std::string(kZeroUuid) : posted.Id.ToString();
  auto taken = store_.flowNameExists(posted.Name, exclude);
  if (!taken) return RefuseQuery({.Status = 422, .Prefix = ""}, "[flows] name check", taken.error());
  if (*taken) return Refuse(422, flow_words::kOtherNameTaken);
  auto def = DecodeDefinition(posted.Definition);
  if (!def) {
    std::printf("Could not parse flow_old def: %s\n", def.error().message.c_str());
    return Refuse(422, flow_words::kUnparsable);
  }
  if (auto issue = FirstIssue(*def, types_, flow_words::kUpdateIssue)) return std::unexpected(std::move(*issue));
  // Saving a definition under another flow's row would make the stored
  // definition name a different flow than the row it lives in.
  auto defId = db::Uuid::Parse(def->Id);
  // Both ids are compared in the form ToString gives, so a different spelling of the same UUID
  // passes. An id that is not a UUID counts as a mismatch.
  if (!defId || defId->ToString() != rec.Id.ToString()) return Refuse(422, flow_words::kIdMismatch);

  rec.Name = posted.Name;
  // The posted text is stored as it came, not written out anew as in Create; that works because
  // its id was just found to match.
  rec.Definition = posted.Definition;
  auto changed = store_.WriteFlow(id, [&] { return db::Update(*db_, rec, db::UpdateColumns::NonZero()); });
  // The name check passes a body that carries the other flow's id; the table's
  // own rule then refuses the name, which is answered as create answers it.
  if (!changed && changed.error().constraint == flow_words::kNameConstraint) return Refuse(422, flow_words::kNameTaken);
  if (!changed)
    return RefuseQuery({.Status = 500, .Prefix = flow_words::kUpdateFailed}, "[flows] update", changed.error());
  // No changed row means that the flow was deleted after it was read above.
  if (*changed != 1) return Refuse(404, flow_words::kNotFound);
  return rec;
}

Outcome<void> FlowService::Delete(const std::string& id) {
  // Use by another flow is not among the constraints in kAssociations, so it is looked up before
  // the delete is tried.
  auto ref = db::FindFlowReferencing(*db_, id);
  if (!ref) return RefuseQuery({.Status = 404, .Prefix = flow_words::kDeleteFailed}, "[flows] reference check", ref.error());
  // For a flow named sum with mode m, the text ends in 'sum' (m).
  if (*ref) return Refuse(404, std::string(flow_words::kReferenced) + "'" + (*ref)->Name + "' (" + (*ref)->Mode + ")");
  auto deleted = store_.WriteFlow(id, [&] { return db::DeleteById<db::SchemaFlow>(*db_, id); });
  if (!deleted) {
    const Error& err = deleted.error();
    // Errors that are not a constraint's refusal, an outage among them, are answered in the
    // general way; only a refusal is matched against the known constraints.
    if (!db::IsConstraintRefusal(err)) return RefuseQuery({.Status = 404, .Prefix = ""}, "[flows] delete", err);
    for (const auto& a : flow_words::kAssociations)
      if (err.constraint == a.Constraint) return Refuse(404, a.Words);
    return Refuse(404, QueryFailure("[flows] delete", err));
  }
  // An unknown id passes the reference check and shows up only here, as a delete that removed
  // nothing.
  if (*deleted != 1) return Refuse(404, flow_words::kFlowNotFound);
  return {};
}

Outcome<db::SchemaFlow> FlowService::afterStep(const std::string& id, std::string_view missing) {
  db::SchemaFlow after;
  auto again = store_.GetFlow(id, after);
  // An outage keeps its 503. Any other failed read is treated like a missing row and gets the
  // caller's text.
  if (!again && db::IsUnavailable(again.error())) return Refuse(503, kDatabaseUnavailable);
  if (!again || !*again) return Refuse(404, missing);
  return after;
}

Outcome<db::SchemaFlow> FlowService::Activate(const std::string& id) {
  auto rec = stored(id);
  if (!rec) return rec;
  if (rec->Active) {
    // An active flow saved since it was activated publishes its saved revision.
    if (!rec->ActiveRevision || rec->Revision <= *rec->ActiveRevision) return Refuse(404, flow_words::kAlreadyActive);
    auto published = store_.WriteFlow(id, [&] { return db::PublishFlow(*db_, *rec); });
    if (!published) return RefuseStep("[flows] publish", published.error());
    return afterStep(id, flow_words::kGoneAfterActivation);
  }
  auto done = store_.WriteFlow(id, [&] { return db::ActivateFlow(*db_, *rec); });
  if (!done) return RefuseStep("[flows] activate", done.error());
  // The row is read again because `rec` still holds the state from before the step.
  return afterStep(id, flow_words::kGoneAfterActivation);
}

Outcome<db::SchemaFlow> FlowService::Deactivate(const std::string& id) {
  auto rec = stored(id);
  if (!rec) return rec;
  // Unlike Activate, there is no second case: a flow that is not active is refused before anything
  // is written.
  if (!rec->Active) return Refuse(404, flow_words::kNotActive);
  auto done = store_.WriteFlow(id, [&] { return db::DeactivateFlow(*db_, *rec); });
  if (!done) return RefuseStep("[flows] deactivate", done.error());
  return afterStep(id, flow_words::kGoneAfterDeactivation);
}

Outcome<std::vector<db::FlowRef>> FlowService::Upstreams(const std::string& id) {
  // Reading the row first gives an unknown id a 404 instead of an empty list, which would look
  // like a flow nobody uses.
  auto rec = stored(id);
  if (!rec) return std::unexpected(rec.error());
  auto refs = db::ListUpstreamFlows(*db_, rec->Id.ToString());
  if (!refs) return RefuseQuery({.Status = 404, .Prefix = flow_words::kUpstreamsFailed}, "[flows] upstreams", refs.error());
  return std::move(*refs);
}

Outcome<std::vector<db::FlowNodeMatch>> FlowService::SearchNodes(const std::string& pattern) {
  // Both bounds are inclusive, and they are checked before the database has to run the pattern.
  if (pattern.size() < 3 || pattern.size() > 100) return Refuse(404, flow_words::kQueryLength);
  auto found = db::SearchFlowNodes(*db_, pattern);
  if (!found) {
    // The one malformed input the query can meet is the search text itself.
    if (found.error().code == ErrorCode::kInvalid) return Refuse(404, flow_words::kBadPattern);
    return RefuseQuery({.Status = 404, .Prefix = flow_words::kSearchFailed}, "[flows] node search", found.error());
  }
  return std::move(*found);
}

}  // namespace quelta::server
