/*
 * Fills in the answer a handler builds. The Send variants all go through Send, which replaces
 * status, type and body but leaves the headers alone, so headers may be set before or after it.
 * Clear returns the object to an empty 200 answer for reuse.
 */
#include "pkg/httpserver/response.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

#include "pkg/httpserver/request.h"

namespace quelta::httpserver {

std::string_view ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  // Rejects negative numbers before the cast to unsigned would turn them into huge ones.
  if (status < 100 || status > 999) return "Unknown";
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return "Unknown";
  auto reason = http::obsolete_reason(s);
  return std::string_view(reason.data(), reason.size());
}

void Response::Send(int status_code, std::string_view type, std::string text) {
  status = status_code;
  content_type.assign(type);
  body = std::move(text);
  // Drops the text an earlier SendStatus may have left, so that it does not linger beside the new
  // body.
  static_body.reset();
}

void Response::SendText(int status_code, std::string text) { Send(status_code, kTextPlain, std::move(text)); }

void Response::SendJson(int status_code, std::string json) { Send(status_code, kApplicationJson, std::move(json)); }

void Response::SendStatus(int status_code) {
  Send(status_code, kTextPlain, std::string());
  // Must follow Send, which resets static_body.
  static_body = ReasonPhrase(status_code);
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Removes every header of that name, whatever its case, so the new one stands alone at the end
  // of the list; AddHeader keeps the earlier ones.
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.first, name)) return h.second;
  }
  return std::nullopt;
}

void Response::Clear() {
  status = 200;
  content_type.clear();
  headers.clear();
  body.clear();
  static_body.reset();
}

}  // namespace quelta::httpserver
