// The answer conventions shared by every admin API endpoint.

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

#include "pkg/httpserver/body_reader.h"
#include "pkg/httpserver/response.h"
#include "pkg/server/routes.h"

namespace quelta::server {

namespace {

namespace pt = boost::property_tree;

// Elements nested deeper than this are refused before parsing: the parser and the
// conversion below both recurse once per level.
constexpr int kMaxXmlDepth = 64;

// Whether the elements of `text` nest at most kMaxXmlDepth deep. Declarations,
// comments and end tags do not count; quoted attribute values are skipped.
bool XmlDepthWithin(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<' || i + 1 >= text.size()) continue;
    const char next = text[i + 1];
    if (next == '/') {
      --depth;
      continue;
    }
    if (next == '?' || next == '!') continue;
    char quote = 0;
    size_t j = i + 1;
    for (; j < text.size(); ++j) {
      if (quote) {
        if (text[j] == quote) quote = 0;
      } else if (text[j] == '"' || text[j] == '\'') {
        quote = text[j];
      } else if (text[j] == '>') {
        break;
      }
    }
    if (j >= text.size() || text[j - 1] != '/') ++depth;
    if (depth > kMaxXmlDepth) return false;
    i = j;
  }
  return true;
}

// One element as JSON: its text when it has no child elements, else an object of
// its children (and attributes) by name, a name that repeats giving a list.
Json XmlElement(const pt::ptree& node) {
  Json out = Json::object();
  for (const auto& [name, child] : node) {
    if (name == "<xmlcomment>") continue;
    if (name == "<xmlattr>") {
      for (const auto& [attr, value] : child) out.emplace(attr, value.data());
      continue;
    }
    Json value = XmlElement(child);
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = std::move(value);
    } else {
      if (!it->is_array()) *it = Json::array({std::move(*it)});
      it->push_back(std::move(value));
    }
  }
  if (out.empty()) return Json(node.data());
  return out;
}

// An XML body as the JSON object of its root element's children, every value a
// text: <login><username>a</username></login> reads as {"username": "a"}.
Result<Json> ReadXml(const std::string& body) {
  if (!XmlDepthWithin(body)) return Fail("XML body nested too deeply");
  pt::ptree tree;
  try {
    std::istringstream in(body);
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  } catch (const pt::xml_parser_error& e) {
    return Fail("invalid XML body: " + e.message());
  }
  for (const auto& [name, root] : tree) {
    if (name == "<xmlcomment>") continue;
    Json value = XmlElement(root);
    return value.is_object() ? value : Json::object();
  }
  return Fail("invalid XML body: no root element");
}

}  // namespace

void SendApiError(httpserver::Response& res, int status, std::string_view message) {
  Json body = {{"error", std::string(message)}};
  SendJsonValue(res, status, body);
}

void SendJsonString(httpserver::Response& res, int status, std::string_view message) {
  SendJsonValue(res, status, Json(std::string(message)));
}

void SendJsonValue(httpserver::Response& res, int status, const Json& value) {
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
      Json out = Json::object();
      for (auto& [k, v] : *fields) out[k] = v;
      return out;
    }
    case httpserver::BodyKind::Xml:
      return ReadXml(req.body);
    default:
      return Fail(std::string(httpserver::kUnprocessableEntity));
  }
}

}  // namespace quelta::server
