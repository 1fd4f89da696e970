#pragma once
// The fixture of the end-to-end suites: one real `quelta server` per test program on
// its own database, logged in once, with helpers for admin calls, inbound calls, SQL,
// forged session tokens and small flow definitions.
//
// Each suite works on names and keys of its own (flows, links, webhooks, users), so
// suites that share the server do not see each other's rows.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace quelta::e2e {

using Json = nlohmann::json;
using testing::HttpHeaders;
using testing::HttpResponse;

// The server of this test program: started on first use, stopped (and its clean exit
// checked) after the last test.
testing::ServerProcess& Server();
// Settings (QUELTA_* names) the server is started with beside the usual ones, for a
// suite that needs a server of its own kind; takes effect only before its first use.
void SetServerSettings(std::map<std::string, std::string> settings);

// The session token of the default user, logged in once.
const std::string& Token();

// A session token signed here: header {"alg": alg, "typ": "JWT"} and `claims`, signed
// with HMAC-SHA-512 (alg "HS512") or HMAC-SHA-256 (any other alg) and `key`.
std::string ForgeToken(const std::string& alg, const Json& claims, const std::string& key);
// The claims of a compact token (its payload, not verified).
Json TokenClaims(const std::string& token);
// Whole seconds since the Unix epoch, shifted by `offset`.
int64_t UnixNow(std::chrono::seconds offset = std::chrono::seconds(0));

// Runs one SQL statement with bound parameters on the server's database.
pqxx::result Sql(const std::string& sql, const std::vector<std::string>& params = {});

// Polls `cond` for up to `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A request to the admin listener (path from the root), as given.
HttpResponse Admin(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
                   const std::string& body = "");
// A request to the inbound listener.
HttpResponse Inbound(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
                     const std::string& body = "");
// An admin API call ("/api/admin" + path) with the default user's token and, when `body`
// is not null, the body as JSON.
HttpResponse Api(const std::string& method, const std::string& path, const Json& body = nullptr);
// The answer's body as JSON (null when it is none).
Json BodyJson(const HttpResponse& r);
// {"error": message} as the server writes it.
std::string ApiError(const std::string& message);

// ---- Flow definitions made of real node types ----

// A JavaScript node.
Json JsNode(const std::string& id, const std::string& code, const std::string& level = "", int pos = 0);
// A status node.
Json StatusNode(const std::string& id, const std::string& status, const std::string& http,
                const std::string& level = "", int pos = 0);
// A subflow node calling `flow_id`.
Json SubflowNode(const std::string& id, const std::string& flow_id, const std::string& level = "", int pos = 0);
// A task flow of one level "l1" holding `nodes` (give them level "l1" and positions).
Json TaskFlow(const std::string& name, Json nodes);
// A graph flow of `nodes` joined by `connections` ({"src","dst"} pairs, "out" to "in").
Json GraphFlow(const std::string& name, Json nodes, const std::vector<std::pair<std::string, std::string>>& links);
// A web flow of two steps: "ask" (a text input "name", next → "done") and "done"
// (a greeting, back → "ask"), branded "Acme".
Json WebFlow(const std::string& name);

// Creates a flow from a definition through the API; gives its id (empty on failure,
// which is reported).
std::string CreateFlow(const Json& definition);
// Creates and activates a flow; gives its id.
std::string CreateActiveFlow(const Json& definition);

// The base of every end-to-end suite: skips without a cluster and prints the server's
// log when a test failed.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace quelta::e2e
