// The answer conventions shared by every admin API endpoint.

#include "pkg/httpserver/body_reader.h"
#include "pkg/httpserver/response.h"
#include "pkg/server/routes.h"
#include "pkg/utils/xml.h"

namespace quelta::server {

// Turns values, messages and errors into JSON answers and request bodies into JSON values. The
// senders here all end in SendJsonValue, the one place where encoding can fail.
void SendApiError(httpserver::Response& res, int status, std::string_view message) {
  Json body = {{"error", std::string(message)}};
  SendJsonValue(res, status, body);
}

void SendJsonString(httpserver::Response& res, int status, std::string_view message) {
  SendJsonValue(res, status, Json(std::string(message)));
}

void SendJsonValue(httpserver::Response& res, int status, const Json& value) {
  // Encoded before the response is touched, so a failure can still answer 500 with a fixed text
  // that needs no encoding.
  auto text = utils::WriteJson(value);
  if (!text) {
    res.SendJson(500, R"({"error":"could not encode answer"})");
    return;
  }
  res.SendJson(status, std::move(*text));
}

Result<Json> ReadBody(const httpserver::Request& req) {
  switch (httpserver::BodyKindOf(req)) {
    case httpserver::BodyKind::Json:
      return utils::ReadJson(req.body);
    case httpserver::BodyKind::Form: {
      auto fields = httpserver::ReadFormFields(req);
      if (!fields) return std::unexpected(fields.error());
      // Starts as an object so that an empty form gives {} and not null; a repeated field keeps
      // its last value.
      Json out = Json::object();
      for (auto& [k, v] : *fields) out[k] = v;
      return out;
    }
    case httpserver::BodyKind::Xml:
      return utils::ReadXmlObject(req.body);
    default:
      return Fail(std::string(httpserver::kUnprocessableEntity));
  }
}

}  // namespace quelta::server
