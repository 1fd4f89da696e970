#pragma once
// One HTTP exchange (libcurl, on connections shared with the node's other
// exchanges: connection_pool.h): the request as the node built it, the response
// as it arrived, and the failures told apart.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"

namespace quelta::nodes::x_http {

// The most response body bytes a node hands on.
inline constexpr size_t kMaxBodyBytes = 256 * 1024;

// Transport failures that the node names itself.
inline constexpr const char* kTimedOut = "request timed out";
inline constexpr const char* kNoSuchHost = "no such host";

// What goes out. Headers are final: canonical names, one value each, the
// Content-Type among them unless the body is multipart (the client writes that
// one with its boundary).
struct Request {
  enum class BodyKind { None, Raw, Multipart };
  std::string Method;  // upper case
  std::string Url;     // the query parameters already appended
  std::map<std::string, std::string> Headers;
  BodyKind Kind = BodyKind::None;
  std::string Body;                          // Raw
  std::map<std::string, std::string> Parts;  // Multipart: one part per key
  std::chrono::milliseconds Timeout{10000};  // the whole exchange, body included
  bool Insecure = false;                     // no certificate or host name check
  bool ReadBody = true;                      // false: the body is not read at all
};

// The final response (after redirects).
struct Response {
  long StatusCode = 0;
  std::string StatusText;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> Headers;  // canonical names, in arrival order
  std::string ContentType;                                   // empty when not sent
  std::optional<int64_t> DeclaredLength;                     // Content-Length, when sent
  // The body bytes as they came: empty when not read, a declared length above
  // kMaxBodyBytes among the reasons; at most kMaxRawBodyBytes.
  std::string Body;
  bool Cut = false;       // more bytes came than Body kept
  std::string ReadError;  // why reading the body failed, when it did
};

// Raw bytes kept before the charset conversion, which may shrink them (UTF-16
// and UTF-32 bodies): room enough that the converted text still fills the limit.
inline constexpr size_t kMaxRawBodyBytes = 4 * kMaxBodyBytes;

// Sends `request` and waits for the response within the request's time limit.
// Redirects are followed for at most ten requests in a row; credentials
// (Authorization, Cookie) go only to the first request's scheme, host and port;
// a redirect that turns the request into a GET (a 303, or a 301 or 302 after a
// POST) drops the body and its Content-Type. Proxies come from the environment
// (ProxyFromEnvironment). Fails without a response with kTimedOut, kNoSuchHost
// or the client's own text, a proxy that refuses the tunnel among them.
Result<Response> Exchange(const Request& request);

// The proxy to use for `url` from HTTP_PROXY or HTTPS_PROXY (by the URL's
// scheme; the upper-case name first, then the lower-case one), and the NO_PROXY
// list (no_proxy). Loopback hosts never go through a proxy. Empty: none.
struct ProxySettings {
  std::string Proxy;
  std::string NoProxy;
};
ProxySettings ProxyFromEnvironment(const std::string& url);

}  // namespace quelta::nodes::x_http
