// The flow endpoints of the admin API: validate, create, list, read, update,
// delete, activate, deactivate, upstream flows, node search and test runs.

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/data/data.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/engine2/run.h"
#include "pkg/engine2/stats.h"
#include "pkg/flowvalidator/validator.h"
#include "pkg/server/routes.h"
#include "pkg/server/routes_records.h"
#include "pkg/server/server_metrics.h"
#include "pkg/utils/json_record.h"
#include "pkg/utils/uuid.h"

namespace quelta::server {

namespace {

// The id the update's name check leaves out when the posted record carries none.
constexpr std::string_view kZeroUuid = "00000000-0000-0000-0000-000000000000";

// Decodes a stored or posted definition; no definition gives the empty one.
Result<flow::TFlow> DecodeDefinition(const db::RawJson& def) {
  // Absent text and a stored JSON null both mean that there is no definition, so neither reaches
  // the parser.
  if (def.text.empty() || def.text == "null") return flow::TFlow{};
  return flow::FromJson(def.text);
}

// The first issue of an invalid definition, or none.
std::optional<std::string> FirstIssue(const flow::TFlow& def) {
  // The verdict is the Ok flag and not the issue list: a refused definition without listed issues
  // still gets a general text, so none is returned only for a valid one.
  auto v = flowvalidator::Validate(def);
  if (v.Ok) return std::nullopt;
  return v.Issues.empty() ? std::string("invalid flow") : v.Issues.front();
}

// A flow reference list [{"id","mode","name"}].
Json FlowRefs(const std::vector<db::FlowRef>& refs) {
  // Starts as an array, not as a default value, so that no references are answered as [] instead
  // of null.
  Json list = Json::array();
  for (const auto& r : refs) list.push_back({{"id", r.Id}, {"mode", r.Mode}, {"name", r.Name}});
  return list;
}

// A meta value as text: texts as they are, other values in JSON form.
std::string MetaText(const Json& v) {
  // The text "404" and the number 404 both come out as 404; dumping the text as well would put
  // quotes around it.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Answers a failed activation or deactivation step: 503 when the database
// cannot be reached; else 404 with the step's own words, the database's text
// after them replaced by QueryFailure's (the log gets the whole text).
void SendStepFailure(httpserver::Response& res, std::string_view what, const Error& err) {
  // Tested before the step texts, because an error from a lost connection may start with one of
  // them too and would then be answered with 404.
  if (db::IsUnavailable(err)) return SendQueryFailure(res, 503, "", what, err);
  const std::string& text = err.message;
  // These prefixes have to agree, to the last blank, with the texts that the activation and
  // deactivation steps put before a database error. A text that matches none of them is sent on
  // unchanged by the last line.
  for (std::string_view step : {"failed to insert active flow record: ", "Unable to add flow revision to archive: ",
                                "Unable to activate flow, update failed: ", "Unable to activate flow, commit failed ",
                                "failed to remove active flow record: ", "Unable to deactivate flow: "}) {
    if (text.starts_with(step)) return SendApiError(res, 404, std::string(step) + QueryFailure(what, err));
  }
  SendApiError(res, 404, text);  // a step's text without a database error
}

// Answers the flow as it stands after a successful activation or deactivation:
// 503 when the database cannot be reached for the read, else 404 with
// `missing` when the read fails or finds no row.
void SendFlowAfterStep(RouteServices& s, httpserver::Response& res, const std::string& id, std::string_view missing) {
  // The row is read again because the caller's record dates from before the step, and the answer
  // should show the stored state.
  db::SchemaFlow after;
  auto again = s.Store.GetFlow(id, after);
  // The error may be looked at only when the read failed; a read that worked but found no row goes
  // to the next line.
  if (!again && db::IsUnavailable(again.error())) return SendDatabaseUnavailable(res);
  if (!again || !*again) return SendApiError(res, 404, missing);
  SendRecord(res, 200, after);
}

// An envelope that cannot be turned into JSON becomes null, so it costs a test answer one member
// or one trace entry and not the whole answer.
Json EnvelopeJson(const data::Envelope& env) {
  auto j = data::ToJsonValue(env);
  return j ? std::move(*j) : Json(nullptr);
}

}  // namespace

// Checks a definition without touching the database. The body is decoded by its content type first
// and then dumped to text again for the flow parser; the answer is the parsed definition written
// out anew, not the posted text.
void handleRouteFlowValidate(RouteServices&, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 401, body.error().message);
  auto def = flow::FromJson(body->dump());
  if (!def) return SendJsonString(c.response, 401, def.error().message);
  if (auto issue = FirstIssue(*def)) return SendApiError(c.response, 422, "Validation issue: " + *issue);
  c.response.SendJson(200, flow::ToJson(*def));
}

// The order matters here: name check, decoding, choice of the id, validation, and only then the
// insert. The id ends up both in the row and inside the definition, and the two must be equal,
// since an update refuses a definition whose id differs from its row's.
void handleRouteFlowCreate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 503, body.error().message);
  auto rec = utils::DecodeRecord<db::SchemaFlow>(*body);
  if (!rec) return SendJsonString(c.response, 503, rec.error().message);
  // Only the exact text "yes" keeps the id; "true" or "1" count as no.
  const bool preserve = c.request.Query("preserve_id").value_or("") == "yes";

  // With an empty id nothing is left out of the check, as the new flow has no row of its own yet.
  auto taken = s.Store.flowNameExists(rec->Name, "");
  if (!taken) return SendQueryFailure(c.response, 422, "", "[flows] name check", taken.error());
  if (*taken) return SendApiError(c.response, 422, "A flow with this name already exists");
  // A missing definition passes this step as the empty flow, and the validation below decides
  // about it.
  auto def = DecodeDefinition(rec->Definition);
  if (!def) return SendApiError(c.response, 422, "could not parse flow definition");

  if (preserve) {
    // The id to keep is taken from the definition, not from the posted record. Both are then set
    // from the parsed value, so they share one spelling and the comparison below works on that.
    auto id = db::Uuid::Parse(def->Id);
    if (!id)
      return SendApiError(c.response, 422,
                          "The ID of the new flow definition cannot be preserved, because it is not a valid UUID");
    rec->Id = *id;
    def->Id = id->ToString();
    auto existing = s.Store.GetFlowDef("test", def->Id);
    // Other lookup failures count as "no such flow" and let the creation go on; an unreachable
    // database must not, since it says nothing about whether the id is in use.
    if (!existing && db::IsUnavailable(existing.error())) return SendDatabaseUnavailable(c.response);
    if (existing && (*existing)->Def().Id == def->Id)
      return SendApiError(c.response, 422, "A flow with this ID already exists");
  } else {
    // A placeholder for the validation alone. Whatever id was posted is dropped, and a new one is
    // drawn once the definition has passed.
    def->Id = "unvalidated-flow-id";
  }
  if (auto issue = FirstIssue(*def)) return SendApiError(c.response, 422, "validation issue: " + *issue);
  if (!preserve) {
    auto id = db::Uuid::Parse(utils::NewUuid());
    if (!id) return SendApiError(c.response, 422, "could not generate ID for new flow");
    rec->Id = *id;
    def->Id = id->ToString();
  }
  // Written from the checked definition, after its final id is set; storing the posted text would
  // keep the posted id.
  rec->Definition = db::RawJson{flow::ToJson(*def)};
  if (auto ok = db::Create(*s.Db, *rec); !ok) {
    if (db::IsUnavailable(ok.error())) return SendDatabaseUnavailable(c.response);
    return SendApiError(c.response, 422, "failed to save new flow");
  }
  SendRecord(c.response, 201, *rec);
}

void handleRouteFlowList(RouteServices& s, httpserver::Context& c) {
  // The definition itself is left out of the columns, which keeps the list small; the single read
  // returns the full record.
  auto rows = db::ListFlowsByName(*s.Db, {"id", "name", "description", "mode", "tags", "definition_version",
                                          "revision", "active", "active_revision", "created_at", "updated_at"});
  if (!rows) return SendQueryFailure(c.response, 500, "failed to list flows: ", "[flows] list", rows.error());
  SendRecordList(c.response, 200, *rows);
}

void handleRouteFlowGet(RouteServices& s, httpserver::Context& c) {
  db::SchemaFlow rec;
  // Two layers of result: the outer one tells whether the query worked, the inner one whether a
  // row was found. This endpoint answers 500 for both failures, while update and activate answer
  // 404 for a missing row.
  auto found = s.Store.GetFlow(std::string(c.Param("id")), rec);
  if (!found) return SendQueryFailure(c.response, 500, "failed to retrieve flow: ", "[flows] get", found.error());
  if (!*found) return SendApiError(c.response, 500, "failed to retrieve flow: DB error: record not found");
  SendRecord(c.response, 200, rec);
}

// The path id selects the row. The posted record is checked in full against it before anything is
// written, so a refused update leaves the row as it was.
void handleRouteFlowUpdate(RouteServices& s, httpserver::Context& c) {
  const std::string id(c.Param("id"));
  auto body = ReadBody(c.request);
  if (!body) return c.response.SendText(503, body.error().message);
  auto posted = utils::DecodeRecord<db::SchemaFlow>(*body);
  if (!posted) return c.response.SendText(503, posted.error().message);

  db::SchemaFlow stored;
  auto found = s.Store.GetFlow(id, stored);
  if (!found) return SendRecordNotFound(c.response, found.error());
  if (!*found) return SendApiError(c.response, 404, "Not found");
  // The posted id is left out of the name check, so a flow posted with its id may keep its own
  // name.
  const std::string exclude = posted->Id.IsZero() ? std::string(kZeroUuid) : posted->Id.ToString();
  auto taken = s.Store.flowNameExists(posted->Name, exclude);
  if (!taken) return SendQueryFailure(c.response, 422, "", "[flows] name check", taken.error());
  if (*taken) return SendApiError(c.response, 422, "Another flow with this name already exists");
  auto def = DecodeDefinition(posted->Definition);
  if (!def) {
    std::printf("Could not parse flow_old def: %s\n", def.error().message.c_str());
    return SendApiError(c.response, 422, "could not parse flow definition");
  }
  if (auto issue = FirstIssue(*def)) return SendApiError(c.response, 422, "Validation issue: " + *issue);
  // Saving a definition under another flow's row would make the stored
  // definition name a different flow than the row it lives in.
  auto def_id = db::Uuid::Parse(def->Id);
  // Both ids are compared in the form ToString gives, so another accepted spelling of the same
  // UUID is no mismatch.
  if (!def_id || def_id->ToString() != stored.Id.ToString())
    return SendApiError(c.response, 422, "The ID of the flow definition does not match the ID of the flow");

  // Name and definition are the only fields taken from the post; the others keep the values just
  // read from the row.
  stored.Name = posted->Name;
  stored.Definition = posted->Definition;
  // Changes to an existing row go through the store's WriteFlow with the flow's id, here as in
  // delete, activate and deactivate. Create alone writes to the database directly.
  auto changed = s.Store.WriteFlow(id, [&] { return db::Update(*s.Db, stored, db::UpdateColumns::NonZero()); });
  if (!changed) return SendQueryFailure(c.response, 500, "failed to update flow: ", "[flows] update", changed.error());
  // The row was there at the read above, so a count of zero means that it disappeared in between.
  if (*changed != 1) return SendApiError(c.response, 404, "Not found");
  SendRecord(c.response, 200, stored);
}

void handleRouteFlowDelete(RouteServices& s, httpserver::Context& c) {
  const std::string id(c.Param("id"));
  // Asked before the delete so that the refusal can name the referring flow and its mode.
  auto ref = db::FindFlowReferencing(*s.Db, id);
  if (!ref) return SendQueryFailure(c.response, 404, "Failed to delete flow: ", "[flows] reference check", ref.error());
  if (*ref)
    return SendApiError(c.response, 404,
                        "Delete failed because flow is referenced by another flow: '" + (*ref)->Name + "' (" +
                            (*ref)->Mode + ")");
  auto deleted = s.Store.WriteFlow(id, [&] { return db::DeleteById<db::SchemaFlow>(*s.Db, id); });
  if (!deleted) {
    const std::string& e = deleted.error().message;
    // Only a refusal by a constraint gets a hint about what to remove first; other failures are
    // answered as plain query failures.
    if (!db::IsConstraintRefusal(deleted.error()))
      return SendQueryFailure(c.response, 404, "", "[flows] delete", deleted.error());
    // Stays the answer for a constraint that has no branch below.
    std::string msg = QueryFailure("[flows] delete", deleted.error());
    // The constraint is recognised by its name inside the database's error text. These names must
    // follow the schema: after a renaming there, the hint is lost and the general message is sent.
    if (e.find("fk_webhook_flow") != std::string::npos) msg = "Delete failed, remove webhook associations first";
    else if (e.find("fk_link_flow") != std::string::npos) msg = "Delete failed, remove link associations first";
    else if (e.find("fk_trigger_schedule_flow") != std::string::npos)
      msg = "Delete failed, remove schedule trigger associations first";
    else if (e.find("fk_trigger_event_flow") != std::string::npos)
      msg = "Delete failed, remove event trigger associations first";
    return SendApiError(c.response, 404, msg);
  }
  // Deleting the same id twice gives a count of 1 and then 0, so the second call ends here.
  if (*deleted != 1) return SendApiError(c.response, 404, "Flow not found");
  c.response.SendJson(200, R"({"ok":true})");
}

void handleRouteFlowActivate(RouteServices& s, httpserver::Context& c) {
  const std::string id(c.Param("id"));
  db::SchemaFlow rec;
  auto found = s.Store.GetFlow(id, rec);
  if (!found) return SendRecordNotFound(c.response, found.error());
  if (!*found) return SendApiError(c.response, 404, "Not found");
  // Decided on the record just read, so a repeated activation runs no step.
  if (rec.Active) return SendApiError(c.response, 404, "Already active");

  auto done = s.Store.WriteFlow(id, [&] { return db::ActivateFlow(*s.Db, rec); });
  if (!done) return SendStepFailure(c.response, "[flows] activate", done.error());
  SendFlowAfterStep(s, c.response, id, "!? flow not found after activation. Did the DB go away?");
}

// The mirror of activation, with the same read, refusal, step and second read, but it refuses a
// flow that is not active.
void handleRouteFlowDeactivate(RouteServices& s, httpserver::Context& c) {
  const std::string id(c.Param("id"));
  db::SchemaFlow rec;
  auto found = s.Store.GetFlow(id, rec);
  if (!found) return SendRecordNotFound(c.response, found.error());
  if (!*found) return SendApiError(c.response, 404, "Not found");
  if (!rec.Active) return SendApiError(c.response, 404, "Flow is not active");

  auto done = s.Store.WriteFlow(id, [&] { return db::DeactivateFlow(*s.Db, rec); });
  if (!done) return SendStepFailure(c.response, "[flows] deactivate", done.error());
  SendFlowAfterStep(s, c.response, id, "!? flow not found after deactivation. Did the DB go away?");
}

void handleRouteFlowGetUpstreamFlows(RouteServices& s, httpserver::Context& c) {
  db::SchemaFlow rec;
  auto found = s.Store.GetFlow(std::string(c.Param("id")), rec);
  if (!found) return SendRecordNotFound(c.response, found.error());
  // Without this check an unknown id would look like a flow that has no upstream flows.
  if (!*found) return SendApiError(c.response, 404, "Not found");
  auto refs = db::ListUpstreamFlows(*s.Db, rec.Id.ToString());
  if (!refs)
    return SendQueryFailure(c.response, 404, "Failed to retrieve upstream flows: ", "[flows] upstreams", refs.error());
  SendJsonValue(c.response, 200, FlowRefs(*refs));
}

void handleRouteFlowSearchNodes(RouteServices& s, httpserver::Context& c) {
  const std::string q = c.request.Query("q").value_or("");
  // Both limits are allowed values. A missing q counts as empty and is refused here, as is "ab"
  // with its length of 2.
  if (q.size() < 3 || q.size() > 100) return SendApiError(c.response, 404, "query must be 3-100 characters");
  auto found = db::SearchFlowNodes(*s.Db, q);
  if (!found) {
    // The one malformed input the query can meet is the search text itself.
    if (found.error().code == ErrorCode::kInvalid)
      return SendApiError(c.response, 404, "Search failed: invalid regular expression");
    return SendQueryFailure(c.response, 404, "Search failed: ", "[flows] node search", found.error());
  }
  Json list = Json::array();
  for (const auto& m : *found)
    list.push_back({{"flow_id", m.FlowId},
                    {"flow_mode", m.FlowMode},
                    {"flow_name", m.FlowName},
                    {"node_id", m.NodeId},
                    {"node_type", m.NodeType},
                    {"node_name", m.NodeName}});
  SendJsonValue(c.response, 200, list);
}

// Runs a posted definition without saving it. Failures before or at the start of the run answer
// 400 or 422 with a message alone; once the engine has run the flow, the full answer is sent even
// if execution failed.
void handleRouteFlowTest(RouteServices& s, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 400, body.error().message);
  // A list such as [1] is a readable body but has no members to look up, and would otherwise be
  // reported as a missing definition.
  if (!body->is_object()) return SendJsonString(c.response, 400, "request body must be a JSON object");
  auto def_it = body->find("definition");
  auto def = flow::FromJson(def_it == body->end() ? std::string("null") : def_it->dump());
  if (!def) return SendJsonString(c.response, 400, def.error().message);
  auto data_it = body->find("data");
  // Missing data is no error: the flow then runs with null as its input.
  const Json input_data = data_it == body->end() ? Json(nullptr) : *data_it;
  if (auto issue = FirstIssue(*def)) return SendApiError(c.response, 422, "validation issue: " + *issue);

  // The trace sink: the engine may call it from several threads of one run.
  struct Trace {
    std::mutex mu;
    Json list = Json::array();
  };
  // Shared with the sink below, so the trace lives as long as any copy of that sink, even one that
  // outlasts this handler.
  auto trace = std::make_shared<Trace>();
  const std::string test_id = def->Id;
  // A copy, so that the trace sink is set for this run and not for the server's other runs.
  auto facilities = s.Facilities;
  facilities.EgressTrace = [trace, test_id](const data::Envelope& env) {
    data::Envelope copy = env;
    // An envelope that carries another flow's id comes from a flow called by the tested one, and
    // is marked so in the copy; the engine's envelope stays as it is.
    if (copy.Meta.FlowId != test_id) copy.Meta.IsSubFlow = true;
    // Converted before the lock is taken, so threads wait for each other only while an entry is
    // added.
    Json j = EnvelopeJson(copy);
    std::lock_guard g(trace->mu);
    trace->list.push_back(std::move(j));
  };

  auto prepared = engine2::PrepareFlow(*def);
  if (!prepared) return SendApiError(c.response, 422, "Engine rejected flow: " + prepared.error().message);
  auto env = data::FromJsonInterface(data::kOriginFlow, input_data);
  if (!env) return SendApiError(c.response, 422, "Failed to preprocess input data: " + env.error().message);
  auto run = engine2::RunFlow({.Source = "editor",
                               .Mode = "test",
                               .Flow = std::move(*prepared),
                               .Input = std::move(*env),
                               .Facilities = std::move(facilities)});
  // Counted before the result is looked at, so rejected runs are counted as well.
  CountFlowRun("editor", run);
  // Two kinds of failure are kept apart: a failed `run` means that there is no result to show,
  // while a failed `Ran` inside it comes with output, stats and trace.
  if (!run) return SendApiError(c.response, 422, "Engine rejected input data: " + run.error().message);
  const Result<void>& ran = run->Ran;

  auto stats = utils::ReadJson(engine2::ToJson(run->Stats));
  // Together with the trace added below these are nine members, present in every answer; what is
  // missing becomes null. The definition is echoed as it was posted, not as it was parsed.
  Json answer = {
      {"error", ran ? Json(nullptr) : Json("Execution error: " + ran.error().message)},
      {"input", run->Input ? EnvelopeJson(*run->Input) : Json(nullptr)},
      {"output", EnvelopeJson(run->Output)},
      {"stats", stats ? std::move(*stats) : Json(nullptr)},
      {"definition", def_it == body->end() ? Json(nullptr) : *def_it},
      {"status", run->Status},
      {"status_message", run->StatusMessage},
      {"status_http", MetaText(run->StatusHttp)},
  };
  {
    // The sink adds entries under this lock, so the list is copied under it too.
    std::lock_guard g(trace->mu);
    answer["trace"] = trace->list;
  }
  SendJsonValue(c.response, ran ? 200 : 400, answer);
}

}  // namespace quelta::server
