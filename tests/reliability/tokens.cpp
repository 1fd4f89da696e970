// Token refusals: every route of the admin API, taken from the server's own route
// table, called with each kind of bad session token; every call must answer 401.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <set>

#include "pkg/server/routes.h"
#include "pkg/server/admin/session_token.h"
#include "pkg/utils/base64.h"
#include "tests/reliability/reliability.h"

namespace quelta::reliability {
namespace {

// JWT segments carry no base64 padding, so it is stripped: the 64 bytes of a SHA-512 signature
// become 86 characters, not 88.
std::string Segment(std::string_view bytes) {
  std::string s = utils::Base64UrlEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A compact token of `header` and `claims`, signed with HMAC (SHA-512 for "HS512",
// else SHA-256) under `key`.
std::string Forge(const Json& header, const Json& claims, const std::string& key) {
  // The signature covers the encoded text of both segments, dot included, so swapping either
  // segment afterwards makes it wrong.
  std::string input = Segment(header.dump()) + "." + Segment(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(header.value("alg", "") == "HS512" ? EVP_sha512() : EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // HMAC has set `size` to the digest's length, 64 bytes for SHA-512 or 32 for SHA-256; the rest
  // of the buffer is unset and must stay out.
  return input + "." + Segment(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// A path for a route pattern: each parameter ":name" or ":name<regex(...)>" becomes
// a value it matches.
std::string PathOf(const std::string& pattern, const std::string& uuid) {
  // Each parameter gets the same `uuid`: "/a/:id/b" with uuid U becomes "/a/U/b". Text outside
  // parameters is copied unchanged.
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != ':') {
      out += pattern[i++];
      continue;
    }
    // A parameter runs to the next slash or the end of the pattern, which drops its regex too.
    // This relies on the regex holding no slash.
    size_t end = pattern.find('/', i);
    if (end == std::string::npos) end = pattern.size();
    out += uuid;
    i = end;
  }
  return out;
}

// An absent value and an empty one differ: the first sends no Authorization header, the second
// would send one with an empty value.
struct BadToken {
  std::string kind;
  std::optional<std::string> authorization;  // none: no header
};

}  // namespace

// Forges the bad tokens, expands the route table into method and path pairs, and tries every token
// on every pair. A control call with the real session token follows on each pair, so that a server
// refusing everybody cannot pass.
void TokenRefusals(const Target& t, Summary& summary) {
  // This is the key the server under test verifies with, so a forged token can be right in
  // everything but the point being tested.
  const std::string key = testing::ServerProcess::JwtSecretBytes();
  // A real user's id keeps the base claims acceptable, and it also fills the path parameters,
  // which want a well-formed UUID.
  const std::string uid = t.SqlValue("SELECT id::text FROM users LIMIT 1");
  const auto now = std::chrono::system_clock::now();
  const int64_t unix_now = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const Json hs512 = {{"alg", "HS512"}, {"typ", "JWT"}};
  // Starting five seconds in the past keeps the base claims clear of the "not valid yet" case, and
  // the hour ahead keeps them from expiring during the run. Otherwise a token could be refused for
  // its times and not for its intended defect.
  const Json claims = {{"uid", uid}, {"iat", unix_now - 5}, {"nbf", unix_now - 5}, {"exp", unix_now + 3600}};
  const std::string valid = Forge(hs512, claims, key);
  // Works on a copy, so the base claims stay intact; update replaces the named claims and keeps
  // the others.
  auto changed = [&](const Json& patch) {
    Json c = claims;
    c.update(patch);
    return c;
  };
  auto with = [&](const Json& c) { return "Bearer " + Forge(hs512, c, key); };
  // Properly signed but for an id that no user is expected to have. It serves whole as "uid of no
  // user", and its header and signature are put around different claims in "claims of another
  // token".
  const std::string other = Forge(hs512, changed({{"uid", "00000000-0000-4000-8000-000000000000"}}), key);

  // The cases go from unusable headers, through damaged tokens and wrong algorithms or keys, to
  // well-signed tokens with bad claims. Cutting at the last dot removes the signature along with
  // its dot; cutting one character later keeps the dot and leaves an empty third segment.
  std::vector<BadToken> tokens = {
      {"no Authorization header", std::nullopt},
      {"scheme only", "Bearer"},
      {"empty token", "Bearer "},
      {"Basic credentials", "Basic YWRtaW46ZTJlLXBhc3N3b3JkLTE="},
      {"token without scheme", valid},
      {"not a token", "Bearer not-a-token"},
      {"two segments", "Bearer " + valid.substr(0, valid.rfind('.'))},
      {"four segments", "Bearer " + valid + ".x"},
      {"signature removed", "Bearer " + valid.substr(0, valid.rfind('.') + 1)},
      {"truncated signature", "Bearer " + valid.substr(0, valid.size() - 2)},
      {"alg none, unsigned", "Bearer " + Segment(R"({"alg":"none","typ":"JWT"})") + "." + Segment(claims.dump()) + "."},
      {"HS256 under the right key", "Bearer " + Forge({{"alg", "HS256"}, {"typ", "JWT"}}, claims, key)},
      {"HS512 under another key", "Bearer " + Forge(hs512, claims, "another key of thirty-two bytes!")},
      {"claims of another token", "Bearer " + other.substr(0, other.find('.')) + "." +
                                      Segment(changed({{"uid", "x"}}).dump()) + other.substr(other.rfind('.'))},
      {"expired", with(changed({{"exp", unix_now - 60}}))},
      {"not valid yet", with(changed({{"nbf", unix_now + 600}, {"iat", unix_now + 600}}))},
      {"exp is a text", with(changed({{"exp", "tomorrow"}}))},
      {"uid of no user", "Bearer " + other},
      {"uid not a UUID", with(changed({{"uid", "1; DROP TABLE users"}}))},
  };

  // The routes behind the bearer check, as the server registers them.
  std::vector<std::pair<std::string, std::string>> routes;  // method, path
  std::set<std::string> skipped;
  for (const httpserver::RouteInfo& route : server::AdminRoutes()) {
    // rfind with position 0 tests for a leading "/api/admin/", which leaves out the public log-in
    // route. Prefix routes are passed over because their pattern names no single complete path.
    if (route.prefix || route.pattern.rfind("/api/admin/", 0) != 0) continue;
    // A route with GET and POST yields two entries, so the "routes" in the summary are method and
    // path pairs.
    for (const std::string& method : route.methods) routes.emplace_back(method, PathOf(route.pattern, uid));
  }

  int calls = 0, refused = 0, control_refused = 0;
  std::string first_fault, control_fault;
  for (const auto& [method, path] : routes) {
    for (const BadToken& token : tokens) {
      HttpHeaders headers;
      if (token.authorization) headers.push_back({"Authorization", *token.authorization});
      HttpResponse r = t.Admin(method, path, headers);
      ++calls;
      // A failed transfer has status 0 and counts as not refused. Only the first such case is
      // described; the totals show how many there were.
      if (r.status == 401) ++refused;
      else if (first_fault.empty()) first_fault = method + " " + path + " / " + token.kind + ": " + std::to_string(r.status);
    }
    // The control: the session's own token is not refused by the bearer check (any other
    // answer; flow validation answers an unreadable body with 401 and the reader's text).
    HttpResponse control = t.Admin(method, path, {{"Authorization", "Bearer " + t.token}});
    // The status alone does not decide, so the body must also carry one of the bearer check's own
    // texts.
    if (control.status == 401 && (control.body.find("\"Unauthorized") != std::string::npos ||
                                  control.body.find("authentication failed") != std::string::npos)) {
      ++control_refused;
      if (control_fault.empty()) control_fault = "; first: " + method + " " + path;
    }
  }
  // With no routes at all, 0 refused of 0 calls would compare equal; the empty test makes that a
  // failure.
  summary.Add({"tokens",
               std::to_string(routes.size()) + " admin routes × " + std::to_string(tokens.size()) + " bad tokens",
               std::to_string(refused) + "/" + std::to_string(calls) + " answered 401" +
                   (first_fault.empty() ? "" : "; first other: " + first_fault),
               "all 401", !routes.empty() && refused == calls});
  summary.Add({"tokens", "the session's token on the same routes", std::to_string(control_refused) + " refused" + control_fault,
               "none refused", control_refused == 0});
}

}  // namespace quelta::reliability
