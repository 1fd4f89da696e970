#include "pkg/nodes/x_http/exchange.h"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/httpserver/request.h"
#include "pkg/nodes/x_http/connection_pool.h"
#include "pkg/httpserver/worker_pool.h"

namespace quelta::nodes::x_http {
namespace {

// Ten requests in a row: the first and nine redirects.
constexpr long kMaxRedirects = 9;
constexpr std::chrono::milliseconds kConnectLimit{10000};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The calling thread's client, made on its first exchange and reset before each
// one: the client's own state behind it (an internal multi handle with its
// wake-up sockets) is made once per thread rather than made and freed per call,
// which was a tenth of a call to a local peer. Null when it cannot be made.
CURL* ThreadHandle() {
  thread_local CurlPtr<CURL> handle(curl_easy_init());
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

// What the callbacks gather during the transfer.
struct Transfer {
  bool readBody = true;
  Response response;
  bool headersDone = false;  // the blank line after the last response's headers came
  bool abortedByUs = false;  // the write callback ended the transfer on purpose

  // The Content-Length of the response whose headers came last.
  std::optional<int64_t> Declared() const {
    for (auto it = response.Headers.rbegin(); it != response.Headers.rend(); ++it) {
      if (it->first != "Content-Length") continue;
      int64_t n = 0;
      std::string_view v = it->second;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n >= 0) return n;
      return std::nullopt;
    }
    return std::nullopt;
  }
};

// A status line ("HTTP/1.1 404 Not Found") starts a new response: interim
// (1xx) and redirect responses come before the final one.
void StartResponse(Transfer& t, std::string_view line) {
  t.response.Headers.clear();
  t.headersDone = false;
  t.response.StatusCode = 0;
  t.response.StatusText.clear();
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = Trim(line.substr(sp + 1));
  std::string_view code = rest.substr(0, rest.find(' '));
  long n = 0;
  std::from_chars(code.data(), code.data() + code.size(), n);
  t.response.StatusCode = n;
  if (rest.size() > code.size()) {
    t.response.StatusText = std::string(rest);
  } else {  // HTTP/2 carries no reason phrase
    t.response.StatusText = std::string(code) + " " +
                            std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(n)));
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view raw(data, n);
  std::string_view line = Trim(raw);
  if (raw.starts_with("HTTP/")) {
    StartResponse(t, line);
  } else if (line.empty()) {
    t.headersDone = true;
  } else if ((raw.front() == ' ' || raw.front() == '\t') && !t.response.Headers.empty()) {
    t.response.Headers.back().second += " " + std::string(line);  // an obsolete folded line
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.response.Headers.emplace_back(httpserver::CanonicalHeaderName(Trim(line.substr(0, colon))),
                                    std::string(Trim(line.substr(colon + 1))));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  auto declared = t.Declared();
  if (!t.readBody || (declared && *declared > static_cast<int64_t>(kMaxBodyBytes))) {
    t.abortedByUs = true;  // not wanted, or too large to read at all
    return 0;
  }
  std::string& body = t.response.Body;
  const size_t room = kMaxRawBodyBytes - body.size();
  if (n > room) {
    body.append(data, room);
    t.response.Cut = true;
    t.abortedByUs = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

// The statuses whose Location the exchange follows.
bool IsRedirectStatus(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// One request of an exchange: the first, or one a redirect asked for.
struct Hop {
  std::string url;
  std::string method;
  bool withBody = true;  // false once a redirect turned the request into a GET
};

// The method a redirect with `status` asks for: a 303 turns everything but
// HEAD into a GET, a 301 or 302 turns a POST into one (as browsers do); 307
// and 308 keep the method and the body.
bool RedirectTurnsIntoGet(long status, const std::string& method) {
  if (status == 303) return method != "HEAD" && method != "GET";
  return (status == 301 || status == 302) && method == "POST";
}

// "scheme://host:port" of `url` (the scheme's default port when it has none), or empty.
std::string ReadOrigin(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    origin += text;
    origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
    curl_free(text);
  }
  return origin;
}

// ReadOrigin, remembered for the last URL read on this thread: a node mostly
// calls the same URL run after run, and curl's URL parser is a large part of
// an exchange's own cost.
std::string OriginOf(const std::string& url) {
  thread_local std::string lastUrl, lastOrigin;
  if (url != lastUrl) {
    lastOrigin = ReadOrigin(url);
    lastUrl = url;
  }
  return lastOrigin;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return httpserver::EqualsIgnoreCase(host, "localhost") || host.starts_with("127.") || host == "::1";
}

const char* EnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v && *v ? v : nullptr;
}

// The header lines of one hop. Credentials (Authorization, Cookie) go only to
// the first request's origin; a request whose body a redirect dropped drops the
// body's Content-Type with it.
curl_slist* AppendHeaders(const Request& request, const Hop& hop, bool sameOrigin) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : request.Headers) {
    if (!sameOrigin && (name == "Authorization" || name == "Cookie")) continue;
    if (!hop.withBody && name == "Content-Type") continue;
    // "Name;" sends the header with an empty value ("Name:" would remove it).
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Drop the client's own defaults: only what the node set goes out (a
  // multipart body brings its own Content-Type).
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (request.Headers.contains(name)) continue;
    if (request.Kind == Request::BodyKind::Multipart && std::string_view(name) == "Content-Type") continue;
    add(std::string(name) + ":");
  }
  return list;
}

void SetMethodAndBody(CURL* c, const Request& request, const Hop& hop, curl_mime*& mime) {
  const std::string& m = hop.method;
  if (!hop.withBody) {  // a redirect made this a GET: nothing of the body stays
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return;
  }
  const bool bodyless = m == "GET" || m == "OPTIONS";
  if (m != "GET" && m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (bodyless) return;
  if (request.Kind == Request::BodyKind::Multipart) {
    mime = curl_mime_init(c);
    for (const auto& [name, value] : request.Parts) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    return;
  }
  if (request.Kind == Request::BodyKind::None && m != "POST" && m != "PUT" && m != "PATCH") return;
  // POST, PUT and PATCH without a body still declare a length of 0.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.c_str());
}

}  // namespace

ProxySettings ProxyFromEnvironment(const std::string& url) {
  ProxySettings out;
  if (const char* no = EnvAny("NO_PROXY", "no_proxy")) out.NoProxy = no;
  const char* httpProxy = EnvAny("HTTP_PROXY", "http_proxy");
  const char* httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
  if (!httpProxy && !httpsProxy) return out;  // no proxy at all: the URL need not be read
  CurlPtr<CURLU> u(curl_url());
  char* host = nullptr;
  char* scheme = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    curl_free(host);
    return out;
  }
  const bool https = httpserver::EqualsIgnoreCase(scheme, "https");
  const bool loopback = IsLoopbackHost(host);
  curl_free(host);
  curl_free(scheme);
  if (loopback) return out;
  if (const char* proxy = https ? httpsProxy : httpProxy) out.Proxy = proxy;
  return out;
}

Result<Response> Exchange(const Request& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* c = ThreadHandle();
  if (!c) return Fail("could not create an HTTP client");
  Transfer t;
  t.readBody = request.ReadBody;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  UseSharedConnections(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by the client, which would keep sending
  // the Content-Type of a body it dropped.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookies live for this exchange only:
  curl_easy_setopt(c, CURLOPT_COOKIELIST, "ALL");  // the handle's earlier exchanges leave none
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);  // each exchange resolves its host anew
  // A proxy's answer to CONNECT is not the target's response: a refused tunnel
  // is a transport failure.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.Insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const auto deadline = std::chrono::steady_clock::now() + request.Timeout;
  const std::string firstOrigin = OriginOf(request.Url);
  Hop hop{request.Url, request.Method, true};
  CurlPtr<curl_mime> mime;
  for (long requests = 1;; ++requests) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return Fail(kTimedOut);
    const ProxySettings proxy = ProxyFromEnvironment(hop.url);
    // The first request goes to the first origin itself: its URL is read once.
    const std::string origin = requests == 1 ? firstOrigin : OriginOf(hop.url);
    CurlPtr<curl_slist> headers(
        AppendHeaders(request, hop, !origin.empty() && httpserver::EqualsIgnoreCase(origin, firstOrigin)));
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(left, kConnectLimit).count()));
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.Proxy.c_str());  // "" = none, whatever curl's own rules say
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (requests == 1 || !hop.withBody) {
      curl_mime* mimeRaw = nullptr;
      SetMethodAndBody(c, request, hop, mimeRaw);
      if (mimeRaw) mime.reset(mimeRaw);
    }

    t.response = Response{};
    t.headersDone = false;
    t.abortedByUs = false;
    errorText[0] = '\0';
    CURLcode rc;
    {
      httpserver::WaitingForPeer waiting;  // the worker's lane may start another request meanwhile
      rc = curl_easy_perform(c);
    }
    const std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
    const bool arrived = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.abortedByUs) ||
                         (t.headersDone && t.response.StatusCode >= 200);
    if (!arrived) {
      if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(kTimedOut);
      if (rc == CURLE_COULDNT_RESOLVE_HOST) return Fail(kNoSuchHost);
      return Fail(text);
    }
    char* location = nullptr;
    if (IsRedirectStatus(t.response.StatusCode) &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      if (requests > kMaxRedirects) return Fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      if (RedirectTurnsIntoGet(t.response.StatusCode, hop.method)) {
        hop.method = "GET";
        hop.withBody = false;
      }
      hop.url = location;
      continue;
    }
    if (rc != CURLE_OK && !t.abortedByUs) t.response.ReadError = text;
    t.response.DeclaredLength = t.Declared();
    for (const auto& [name, value] : t.response.Headers) {
      if (name == "Content-Type") t.response.ContentType = value;
    }
    return std::move(t.response);
  }
}

}  // namespace quelta::nodes::x_http
