// The inbound runs: a webhook request runs its task or graph flow once; a link
// serves the web-flow client page and runs its web flow once per step.

#include <openssl/crypto.h>

#include <charconv>
#include <memory>

#include "pkg/data/constructors.h"
#include "pkg/engine2/run.h"
#include "pkg/httpserver/request.h"
#include "pkg/server/api/request_log.h"
#include "pkg/server/inbound/routes.h"
#include "pkg/server/runtime/run_history.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/utils/json.h"

namespace quelta::server {

namespace {

using httpserver::Method;

// The token of a webhook request: the "Authorization" header without "Bearer ",
// or the query parameter "auth_token" when the header leaves nothing.
std::string PresentedToken(const httpserver::Request& req) {
  std::string token;
  if (auto h = req.Header("Authorization")) {
    token = std::string(*h);
    if (token.size() > 7 && token.starts_with("Bearer ")) token.erase(0, 7);
  }
  if (token.empty()) token = req.Query("auth_token").value_or("");
  return token;
}

// Constant-time comparison: the time taken tells nothing about how much of the
// token was right.
bool TokenMatches(const std::string& presented, const std::string& stored) {
  return presented.size() == stored.size() && CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

Json QueryObject(const httpserver::Request& req) {
  Json::object_t q;
  for (auto& [k, v] : req.QueryMap()) q.emplace(k, std::move(v));
  return Json(std::move(q));
}

// The headers by canonical name, a repeated one's values joined by "; " in
// arrival order (what utils::FlattenRequestHeaders makes of the header map),
// built in one pass over the request's headers.
Json HeaderObject(const httpserver::Request& req) {
  Json::object_t h;
  for (const httpserver::HeaderField& f : req.headers) {
    auto [it, added] = h.try_emplace(httpserver::CanonicalHeaderName(f.name), std::string(f.value));
    if (!added) it->second.get_ref<std::string&>().append("; ").append(f.value);
  }
  return Json(std::move(h));
}

// The HTTP status a flow chose through its status node: 200-299 and 400-599
// are taken, anything else (absent, not a number, out of range) gives 200.
int ChosenStatus(const engine2::RunResult& run) {
  const Json& v = run.StatusHttp;
  if (!v.is_string()) return 200;
  const std::string& text = v.get_ref<const std::string&>();
  int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 200;
  return (n >= 200 && n <= 299) || (n >= 400 && n <= 599) ? n : 200;
}

// The status a link step answers a finished run with.
int LinkStepStatus(const engine2::RunResult& run) { return run.OutputCount > 0 && run.Output.Meta.WebOutput ? 200 : 500; }

// Runs `def` once with `input`, counts the run, notes it for the request log and
// records it in the run history (with `facts` and the status the caller gets:
// `answered` for a finished run); answers the failure and gives nothing, or gives
// the finished run. The input becomes an envelope of origin "flow" holding its
// JSON text and, decoded from it, its data: the value is written once and turned
// into that data in place, which is what reading the text back would give.
std::optional<engine2::RunResult> RunLive(RouteServices& s, const CachedFlow& def, RunFacts facts, Json input,
                                          httpserver::Context& c, int (*answered)(const engine2::RunResult&)) {
  httpserver::Response& res = c.response;
  auto env = data::FromJsonInterface(data::kOriginFlow, std::move(input));
  if (!env) {
    SendApiError(res, 500, "Failed to serialize input");
    return std::nullopt;
  }
  auto prepared = def.Prepared();
  if (!prepared) {
    SendApiError(res, 422, "Flow failed, invalid definitions");
    return std::nullopt;
  }
  const std::string source = facts.Source;
  facts.StartedAt = s.Clock.Now();
  auto trace = StartRunTrace(*prepared);
  auto run = engine2::RunFlow({.Source = source,
                               .Mode = "live",
                               .Flow = *prepared,
                               .Input = std::move(*env),
                               .Facilities = WithRunTrace(s.Facilities, trace)});
  NoteFlowRun(c, def.Def().Id, CountFlowRun(source, run));
  facts.HttpStatus = !run ? 422 : !run->Ran ? 400 : answered(*run);
  s.History.Record(MakeRunRecord(def, std::move(facts), run, trace));
  if (!run) {
    SendApiError(res, 422, "Input data rejected: " + run.error().message);
    return std::nullopt;
  }
  if (!run->Ran) {
    SendApiError(res, 400, "Execution error");
    return std::nullopt;
  }
  return std::move(*run);
}

}  // namespace

void handleRouteWebhookInbound(RouteServices& s, httpserver::Context& c) {
  const httpserver::Request& req = c.request;
  auto found = s.Store.FindWebhook(std::string(c.Param("key")));
  if (!found) return SendDatabaseUnavailable(c.response);
  const std::shared_ptr<const db::SchemaWebhook>& hook = *found;
  if (!hook) return SendApiError(c.response, 404, "Not found");
  if (!hook->AuthToken.empty() && !TokenMatches(PresentedToken(req), hook->AuthToken))
    return SendApiError(c.response, 401, "Unauthorized");

  auto def = s.Store.GetFlowDefActive("live", hook->FlowID.ToString());
  if (!def && db::IsUnavailable(def.error())) return SendDatabaseUnavailable(c.response);
  if (!def || !((*def)->Def().Mode == "graph" || (*def)->Def().Mode == "task"))
    return SendApiError(c.response, 404, "Not found");

  Json body = nullptr;
  const auto verb = static_cast<uint16_t>(req.verb);
  const uint16_t with_body = static_cast<uint16_t>(Method::Post) | static_cast<uint16_t>(Method::Patch) |
                             static_cast<uint16_t>(Method::Put) | static_cast<uint16_t>(Method::Delete);
  if (verb & with_body) {
    std::string_view type = httpserver::TrimBlanks(req.Header("Content-Type").value_or(""));
    if (type.starts_with("application/json")) {
      auto decoded = utils::ReadJson(req.body);
      if (!decoded) return SendApiError(c.response, 400, "Invalid input. Request body should contain valid JSON");
      body = std::move(*decoded);
    }
  }
  Json::object_t input;
  input.emplace("client_ip", req.client_ip);
  input.emplace("method", std::string(req.method));
  input.emplace("headers", HeaderObject(req));
  input.emplace("query", QueryObject(req));
  input.emplace("body", std::move(body));
  input.emplace("webhook_id", hook->Id.ToString());
  input.emplace("webhook_key", hook->Key);

  auto run = RunLive(s, **def, RunFacts{.Source = "webhook", .WebhookKey = hook->Key}, Json(std::move(input)), c,
                     ChosenStatus);
  if (!run) return;
  const int status = ChosenStatus(*run);
  if (hook->Output != "flow") return c.response.Send(status, "", "");
  const data::Envelope& out = run->Output;
  SendJsonValue(c.response, status, out.GetData(), out.ByteSizeOfData ? static_cast<std::size_t>(out.ByteSize) : 0);
}

void handleRouteLinkPage(RouteServices&, httpserver::Context& c) {
  static const httpserver::FileFinder find = ClientTreeFinder();
  httpserver::FileEntry page = find("index.ui.html");
  if (page.kind != httpserver::FileEntry::Kind::File) return c.response.SendText(404, "Not found");
  c.response.status = 200;
  c.response.content_type = "text/html";
  c.response.static_body = page.bytes;
}

void handleRouteUiClient(RouteServices& s, httpserver::Context& c) {
  const httpserver::Request& req = c.request;
  auto found = s.Store.FindLink(std::string(c.Param("key")));
  if (!found) return SendDatabaseUnavailable(c.response);
  const std::shared_ptr<const db::SchemaLink>& link = *found;
  if (!link) return SendApiError(c.response, 404, "Not found");
  auto def = s.Store.GetFlowDefActive("live", link->FlowID.ToString());
  if (!def && db::IsUnavailable(def.error())) return SendDatabaseUnavailable(c.response);
  if (!def || (*def)->Def().Mode != "web") return SendApiError(c.response, 404, "Not found");

  auto body = ReadBody(req);
  if (!body || !(body->is_object() || body->is_null())) return SendApiError(c.response, 400, "Invalid input data");
  Json input = body->is_null() ? Json::object() : std::move(*body);
  Json& http = input["http_context"];
  if (!http.is_object()) http = Json::object();
  http["client_ip"] = req.client_ip;
  http["method"] = std::string(req.method);
  http["headers"] = HeaderObject(req);
  http["query"] = QueryObject(req);

  auto run = RunLive(s, **def, RunFacts{.Source = "link", .LinkKey = link->Key}, std::move(input), c, LinkStepStatus);
  if (!run) return;
  if (LinkStepStatus(*run) == 200) return SendJsonValue(c.response, 200, run->Output.GetData());
  SendApiError(c.response, 500, "Something went wrong, please try again later");
}

}  // namespace quelta::server
