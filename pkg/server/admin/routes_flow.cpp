// The flow endpoints of the admin API: validate, create, list, read, update,
// delete, activate, deactivate, upstream flows, node search and test runs. The
// rules of stored flows are FlowService's; validation and test runs store nothing.

#include <memory>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/data/data.h"
#include "pkg/engine2/run.h"
#include "pkg/engine2/stats.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/utils/json_record.h"
#include "pkg/utils/mutex.h"

namespace quelta::server {

namespace {

// A flow reference list [{"id","mode","name"}].
Json FlowRefs(const std::vector<db::FlowRef>& refs) {
  // Starts as an array on purpose: a fresh Json is null, so a flow without references would
  // otherwise be answered with null instead of [].
  Json list = Json::array();
  for (const auto& r : refs) list.push_back({{"id", r.Id}, {"mode", r.Mode}, {"name", r.Name}});
  return list;
}

// Node search matches [{"flow_id", "flow_mode", "flow_name", "node_id", "node_type", "node_name"}].
Json NodeMatches(const std::vector<db::FlowNodeMatch>& found) {
  // As in FlowRefs, the explicit array makes a search without matches answer [] and not null.
  Json list = Json::array();
  for (const auto& m : found)
    list.push_back({{"flow_id", m.FlowId},
                    {"flow_mode", m.FlowMode},
                    {"flow_name", m.FlowName},
                    {"node_id", m.NodeId},
                    {"node_type", m.NodeType},
                    {"node_name", m.NodeName}});
  return list;
}

// A meta value as text: texts as they are, other values in JSON form.
std::string MetaText(const Json& v) {
  // Null is taken first because dump() would turn it into the text null. A text "404" comes out as
  // 404, where dump() would keep the quotes; the number 404 falls through to dump() and gives the
  // same 404.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// An envelope that cannot be converted becomes null, so one bad value costs its own place in the
// test answer or trace, not the whole answer.
Json EnvelopeJson(const data::Envelope& env) {
  auto j = data::ToJsonValue(env);
  return j ? std::move(*j) : Json(nullptr);
}

}  // namespace

// Parses the definition, checks it against the known node types and answers the parsed form
// written out again, not the posted text. An unreadable body and an unparsable definition both get
// 401; a rule the flow breaks goes through SendRefusal.
void handleRouteFlowValidate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 401, body.error().message);
  // The parser takes text, so the body that was just read is dumped back to JSON first.
  auto def = flow::FromJson(body->dump());
  if (!def) return SendJsonString(c.response, 401, def.error().message);
  if (auto issue = FirstIssue(*def, s.Types, "Validation issue: ")) return SendRefusal(c.response, *issue);
  c.response.SendJson(200, flow::ToJson(*def));
}

// Body and record errors are both answered 503 with the message as a JSON string, before the flow
// service is called.
void handleRouteFlowCreate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 503, body.error().message);
  auto rec = utils::DecodeRecord<db::SchemaFlow>(*body);
  if (!rec) return SendJsonString(c.response, 503, rec.error().message);
  // Just the exact value "yes" keeps the posted id; "true", "1" or a missing parameter count as
  // no.
  const bool preserve = c.request.Query("preserve_id").value_or("") == "yes";
  AnswerRecord(c.response, 201, s.Flows.Create(std::move(*rec), preserve));
}

void handleRouteFlowList(RouteServices& s, httpserver::Context& c) { AnswerList(c.response, 200, s.Flows.List()); }

void handleRouteFlowGet(RouteServices& s, httpserver::Context& c) {
  AnswerRecord(c.response, 200, s.Flows.Get(std::string(c.Param("id"))));
}

// Unlike creation, errors here go out as plain text, though with the same 503. The id of the path
// is handed over beside the posted record.
void handleRouteFlowUpdate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return c.response.SendText(503, body.error().message);
  auto posted = utils::DecodeRecord<db::SchemaFlow>(*body);
  if (!posted) return c.response.SendText(503, posted.error().message);
  AnswerRecord(c.response, 200, s.Flows.Update(std::string(c.Param("id")), *posted));
}

void handleRouteFlowDelete(RouteServices& s, httpserver::Context& c) {
  AnswerDone(c.response, s.Flows.Delete(std::string(c.Param("id"))), R"({"ok":true})");
}

void handleRouteFlowActivate(RouteServices& s, httpserver::Context& c) {
  AnswerRecord(c.response, 200, s.Flows.Activate(std::string(c.Param("id"))));
}

void handleRouteFlowDeactivate(RouteServices& s, httpserver::Context& c) {
  AnswerRecord(c.response, 200, s.Flows.Deactivate(std::string(c.Param("id"))));
}

void handleRouteFlowGetUpstreamFlows(RouteServices& s, httpserver::Context& c) {
  Answer(c.response, s.Flows.Upstreams(std::string(c.Param("id"))),
         [&](const std::vector<db::FlowRef>& refs) { SendJsonValue(c.response, 200, FlowRefs(refs)); });
}

// A missing q is searched for as an empty text.
void handleRouteFlowSearchNodes(RouteServices& s, httpserver::Context& c) {
  Answer(c.response, s.Flows.SearchNodes(c.request.Query("q").value_or("")),
         [&](const std::vector<db::FlowNodeMatch>& found) { SendJsonValue(c.response, 200, NodeMatches(found)); });
}

// Runs a posted definition once on the posted data. What fails before the run is answered with a
// message alone; once the engine has run the flow, the client gets the full report, even when the
// run itself ended in an error.
void handleRouteFlowTest(RouteServices& s, httpserver::Context& c) {
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 400, body.error().message);
  if (!body->is_object()) return SendJsonString(c.response, 400, "request body must be a JSON object");
  auto def_it = body->find("definition");
  // A missing definition is parsed as the JSON text null, so the parser's own verdict covers both
  // cases. def_it points into body and is used again for the answer, so body must stay unchanged
  // until then.
  auto def = flow::FromJson(def_it == body->end() ? std::string("null") : def_it->dump());
  if (!def) return SendJsonString(c.response, 400, def.error().message);
  auto data_it = body->find("data");
  // Leaving out "data" is the same as posting null.
  const Json input_data = data_it == body->end() ? Json(nullptr) : *data_it;
  if (auto issue = FirstIssue(*def, s.Types, "validation issue: ")) return SendRefusal(c.response, *issue);

  // The trace sink: the engine may call it from several threads of one run.
  struct Trace {
    // Guards list, which the sink appends to and the handler reads at the end.
    utils::Mutex mu;
    Json list GUARDED_BY(mu) = Json::array();
  };
  // Shared with the sink, so a copy of the sink that outlives this handler still has a list to
  // write to.
  auto trace = std::make_shared<Trace>();
  const std::string test_id = def->Id;
  // A copy, so that the trace hook is set for this run alone and the server's shared facilities
  // stay as they are.
  auto facilities = s.Facilities;
  // Records one envelope. One that carries another flow's id is marked as coming from a sub-flow:
  // with test id "a", an envelope of flow "b" gets the mark, one of "a" keeps the flag it came
  // with. The mark is set on a copy, as the engine's envelope is const.
  facilities.EgressTrace = [trace, test_id](const data::Envelope& env) {
    data::Envelope copy = env;
    if (copy.Meta.FlowId != test_id) copy.Meta.IsSubFlow = true;
    Json j = EnvelopeJson(copy);
    // Taken after the conversion to JSON, so threads of the run wait for each other just for the
    // append.
    utils::MutexLock g(trace->mu);
    trace->list.push_back(std::move(j));
  };

  auto prepared = engine2::PrepareFlow(*def, s.Types);
  if (!prepared) return SendApiError(c.response, 422, "Engine rejected flow: " + prepared.error().message);
  auto env = data::FromJsonInterface(data::kOriginFlow, input_data);
  if (!env) return SendApiError(c.response, 422, "Failed to preprocess input data: " + env.error().message);
  auto run = engine2::RunFlow({.Source = "editor",
                               .Mode = "test",
                               .Flow = std::move(*prepared),
                               .Input = std::move(*env),
                               .Facilities = std::move(facilities)});
  // Counted before the result is checked, so runs the engine refused are passed on too.
  CountFlowRun("editor", run);
  // Two levels of failure: an empty run means there is nothing to report, hence 422; an error in
  // run->Ran belongs to a run that has output, stats and a status to show.
  if (!run) return SendApiError(c.response, 422, "Engine rejected input data: " + run.error().message);
  const Result<void>& ran = run->Ran;

  // The stats come as text and are read back so that they nest as a JSON value, not as a quoted
  // string; null if that fails.
  auto stats = utils::ReadJson(engine2::ToJson(run->Stats));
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
    // Reads under the same mutex the sink appends with. The block ends before the answer is sent,
    // so the lock is not held while sending.
    utils::MutexLock g(trace->mu);
    answer["trace"] = trace->list;
  }
  // A failed run has the same members as a good one; the code 400 and a non-null "error" tell them
  // apart.
  SendJsonValue(c.response, ran ? 200 : 400, answer);
}

}  // namespace quelta::server
