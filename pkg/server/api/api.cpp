// The answer conventions shared by every admin API endpoint.

#include <charconv>

#include "pkg/httpserver/body_reader.h"
#include "pkg/httpserver/response.h"
#include "pkg/server/api/api.h"
#include "pkg/utils/xml.h"

namespace quelta::server {

void SendApiError(httpserver::Response& res, int status, std::string_view message) {
  Json body = {{"error", std::string(message)}};
  SendJsonValue(res, status, body);
}

void SendDatabaseUnavailable(httpserver::Response& res) { SendApiError(res, 503, kDatabaseUnavailable); }

void SendRefusal(httpserver::Response& res, const Refusal& refusal) {
  // The header has to be set before the switch, because each case sends the answer and returns.
  if (!refusal.IssueTarget.empty()) res.SetHeader("Quelta-Issue-Target", refusal.IssueTarget);
  switch (refusal.Form) {
    case RefusalForm::kError:
      return SendApiError(res, refusal.Status, refusal.Text);
    case RefusalForm::kJsonString:
      return SendJsonString(res, refusal.Status, refusal.Text);
    case RefusalForm::kText:
      return res.SendText(refusal.Status, refusal.Text);
    case RefusalForm::kStatusOnly:
      return res.SendStatus(refusal.Status);
  }
}

void SendJsonString(httpserver::Response& res, int status, std::string_view message) {
  SendJsonValue(res, status, Json(std::string(message)));
}

void SendJsonValue(httpserver::Response& res, int status, const Json& value, std::size_t room) {
  std::string text;
  text.reserve(room);
  // The text is built in full before anything is sent, so a value that fails to encode halfway is
  // dropped and the client gets a complete 500 body instead of a cut one.
  if (!utils::AppendJson(text, value)) {
    res.SendJson(500, R"({"error":"could not encode answer"})");
    return;
  }
  res.SendJson(status, std::move(text));
}

Result<Json> ReadBody(const httpserver::Request& req) {
  switch (httpserver::BodyKindOf(req)) {
    case httpserver::BodyKind::Json:
      return utils::ReadJson(req.body);
    case httpserver::BodyKind::Form: {
      auto fields = httpserver::ReadFormFields(req);
      if (!fields) return std::unexpected(fields.error());
      Json out = Json::object();
      // Assignment by name means that a field met twice keeps its later value, and every value
      // stays text: a form field n=5 becomes "5", not a number.
      for (auto& [k, v] : *fields) out[k] = v;
      return out;
    }
    case httpserver::BodyKind::Xml:
      return utils::ReadXmlObject(req.body);
    default:
      return Fail(std::string(httpserver::kUnprocessableEntity));
  }
}

std::int64_t QueryInt(const httpserver::Request& req, std::string_view name, std::int64_t fallback) {
  auto text = req.Query(name);
  if (!text) return fallback;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The number must fill the whole value. "12" gives 12, while "12abc" stops early, "+5" and an
  // empty value do not parse, and a number beyond 64 bits reports a range error; all of these give
  // the fallback.
  return ec == std::errc() && end == text->data() + text->size() ? n : fallback;
}

std::optional<db::Uuid> PathId(const httpserver::Context& c) {
  auto id = db::Uuid::Parse(c.Param("id"));
  if (!id) return std::nullopt;
  return *id;
}

std::optional<db::Uuid> CanonicalPathId(const httpserver::Context& c) {
  auto id = PathId(c);
  // Writing the parsed id back and comparing it with the path text rejects every spelling but the
  // one ToString produces. An upper-case id therefore passes PathId and fails here.
  if (!id || id->ToString() != c.Param("id")) return std::nullopt;
  return id;
}

}  // namespace quelta::server
