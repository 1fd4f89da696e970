#pragma once
// The answer a handler builds; the connection writes it once the handler chain has run.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelta::httpserver {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// Gives the standard reason phrase of a status ("Not Found"); "Unknown" for codes without one.
std::string_view ReasonPhrase(int status);

// An HTTP answer under construction. Not shared between threads. The connection
// adds "Server", "Date", "Content-Length" and "Connection" itself; for HEAD it
// sends the headers (with the length the body would have) and no body; answers
// with status 1xx, 204 or 304 never carry a body.
struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, sent in place of `body` without copying; the bytes must outlive
  // the answer (embedded files, static texts).
  std::optional<std::string_view> static_body;

  // Sets status, content type and body in one step.
  void Send(int status, std::string_view content_type, std::string body);
  // Plain-text answer ("text/plain; charset=utf-8").
  void SendText(int status, std::string text);
  // JSON answer ("application/json"); the text must already be JSON.
  void SendJson(int status, std::string json);
  // A bare status answer: the body is the status's reason phrase as plain text.
  void SendStatus(int status);
  // Replaces every header of this name (case ignored) by one with this value.
  void SetHeader(std::string_view name, std::string value);
  // Adds a header, keeping others of the same name.
  void AddHeader(std::string name, std::string value);
  // Gives the value of the first header of this name (case ignored); none when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The bytes that will be sent as body.
  std::string_view Body() const { return static_body ? *static_body : std::string_view(body); }
  // Back to the fresh state: 200, no headers, no body.
  void Clear();
};

}  // namespace quelta::httpserver
