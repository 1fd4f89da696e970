#pragma once
// A small blocking HTTP client for end-to-end tests (libcurl). Safe to use from several
// threads at once: every call has its own connection.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelta::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What the server answered.
struct HttpResponse {
  long status = 0;       // 0 when no answer came (the error says why)
  HttpHeaders headers;   // names in lower case, in the order received
  std::string body;
  std::string error;     // the transfer's failure, empty on success

  // The first header of that name (any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends one request: `method` as given (HEAD asks for no body), `headers` as given, and
// `body` when not empty. No header is added: a request without "Content-Type" goes
// without one. Never throws; a failed transfer gives status 0.
HttpResponse Http(const std::string& method, const std::string& url, const HttpHeaders& headers = {},
                  const std::string& body = "");

// Percent-encodes a query value.
std::string UrlEncode(std::string_view text);

}  // namespace quelta::testing
