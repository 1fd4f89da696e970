#pragma once
// The connections and TLS sessions that every exchange of the node shares,
// across runs and threads: a bounded cache of idle connections, each found
// again only by a request to the same scheme, host name, port, proxy and TLS
// settings (certificate checks on or off, client certificate), and the TLS
// sessions that a new connection to the same host resumes.
//
// The client (libcurl) keeps the cache: an idle connection is dropped after
// kIdleLimit, one the peer closed is found dead before it is used, and one whose
// answer said "Connection: close", was HTTP/1.0 without keep-alive, was not read
// to its end or timed out is closed instead of kept. A request sent on a reused
// connection that got no byte back (the write failed, or EOF before the first
// byte) is sent again once on a fresh one, whatever its method: that is the
// race of a peer closing its idle connection as the request went out, and a
// peer closes an idle connection only between requests, never after reading
// one it then leaves unanswered without a byte.

#include <curl/curl.h>

#include <chrono>

namespace quelta::nodes::x_http {

// How long a connection may wait idle in the cache before it is closed.
inline constexpr std::chrono::seconds kIdleLimit{30};
// The most connections the cache holds, all hosts together (those in use
// among them): past it the oldest idle one is closed when one comes back.
inline constexpr long kMaxPooledConnections = 256;

// Makes `handle` take its connections from the shared cache and give them back
// to it, and resume the shared TLS sessions. Thread-safe once the client's
// global set-up (curl_global_init) has run; call it on a new handle before its
// first transfer.
void UseSharedConnections(CURL* handle);

}  // namespace quelta::nodes::x_http
