/*
 * Runs the end-to-end tests against one real server process that the first call of Server() starts
 * and the whole test program shares. Admin and Inbound send requests to its two base URLs, Api
 * adds the admin prefix and a cached log-in token, and Sql works directly on the server's
 * database. The flow builders only assemble JSON; CreateFlow and CreateActiveFlow post it.
 * Settings have to be set before anything starts the server, and a global test environment stops
 * it after the last test.
 */
#include "tests/e2e/e2e_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <iostream>

namespace quelta::e2e {
namespace {

// Owns the server; empty until Server() fills it. Code that must not start a server by accident
// looks here instead of calling Server().
std::unique_ptr<testing::ServerProcess>& Slot() {
  static std::unique_ptr<testing::ServerProcess> server;
  return server;
}

// Stops the shared server after the last test and checks that it shut down cleanly.
class StopServerAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& server = Slot();
    // No test needed the server, for instance because all were skipped.
    if (!server) return;
    // Stop comes before the log check, since the farewell line is written during shutdown, and
    // reset comes last because the log is read through the object.
    const int status = server->Stop();
    EXPECT_EQ(status, 0) << server->Log();
    EXPECT_NE(server->Log().find("[shutdown] bye"), std::string::npos) << server->Log();
    server.reset();
  }
};
// Registered during static initialisation, before main runs the tests. GoogleTest owns and deletes
// the object; the variable exists only to make the call happen.
const auto* const kStopServer = ::testing::AddGlobalTestEnvironment(new StopServerAtEnd);

// Base64 in the URL alphabet without padding, as tokens need it. For 32 bytes the buffer is 4 * 11
// + 1 = 45: 44 characters plus the NUL that EVP_EncodeBlock appends. The NUL and one "=" are
// dropped, which leaves 43.
std::string Base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string TailOf(const std::string& log, size_t lines) {
  size_t pos = log.size();
  for (size_t i = 0; i <= lines && pos > 0; ++i) pos = log.rfind('\n', pos - 1);
  return pos == std::string::npos ? log : log.substr(pos + 1);
}

}  // namespace

namespace {
std::map<std::string, std::string>& ServerSettings() {
  static std::map<std::string, std::string> settings;
  return settings;
}
}  // namespace

// Starts the server on first use, so Sql, Admin and Inbound can each be the call that launches it.
// The reference is valid until the environment's TearDown.
testing::ServerProcess& Server() {
  auto& server = Slot();
  if (!server) server = std::make_unique<testing::ServerProcess>(ServerSettings());
  return *server;
}

void SetServerSettings(std::map<std::string, std::string> settings) {
  // Settings are read only when the server is created, so a later change could not reach it. The
  // failure is recorded but does not end the function.
  if (Slot()) ADD_FAILURE() << "the server has started already: run this suite in a program of its own";
  ServerSettings() = std::move(settings);
}

// Logs in once per program and keeps the result, even a failed one: the token is then empty and
// later Api calls go out without a usable one.
const std::string& Token() {
  static const std::string token = [] {
    Json login = {{"username", testing::ServerProcess::kUsername}, {"password", testing::ServerProcess::kPassword}};
    // Must use Admin and not Api, because Api calls Token() and would re-enter the initialiser of
    // this static.
    HttpResponse r =
        Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}}, login.dump());
    if (r.status != 200) ADD_FAILURE() << "log-in failed: " << r.status << " " << r.body;
    Json j = BodyJson(r);
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : std::string();
  }();
  return token;
}

// Builds header.claims.signature without checking the claims, so expired or otherwise unacceptable
// tokens can be made. `alg` goes into the header as given; "HS512" signs with SHA-512 and every
// other name with SHA-256.
std::string ForgeToken(const std::string& alg, const Json& claims, const std::string& key) {
  std::string signing_input =
      Base64Url(Json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(alg == "HS512" ? EVP_sha512() : EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len);
  return signing_input + "." + Base64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// Decodes the middle part without verifying the signature. The result is null when there are fewer
// than two dots, or when the part is not base64 or not JSON.
Json TokenClaims(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  if (a == std::string::npos || a == b) return nullptr;
  std::string part = token.substr(a + 1, b - a - 1);
  // EVP_DecodeBlock takes only the standard alphabet in full groups of four, so the letters are
  // mapped back and the padding restored.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  std::string bytes(part.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  if (n < 0) return nullptr;
  // EVP_DecodeBlock counts padding as zero bytes. Ten bytes of JSON arrive as 14 characters, are
  // padded to 16 and decode to 12, the last two being NUL. JSON text never ends in NUL, so
  // trimming them loses nothing.
  bytes.resize(static_cast<size_t>(n));
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();  // the padding's bytes
  Json j = Json::parse(bytes, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

int64_t UnixNow(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                          offset)
      .count();
}

// Each call has its own connection and transaction and commits before it returns, so the server
// sees a change at once. With too many parameters it throws before the commit.
pqxx::result Sql(const std::string& sql, const std::vector<std::string>& params) {
  pqxx::connection c(Server().Database().connection_string());
  pqxx::work w(c);
  pqxx::result r;
  switch (params.size()) {
    case 0: r = w.exec(sql); break;
    case 1: r = w.exec_params(sql, params[0]); break;
    case 2: r = w.exec_params(sql, params[0], params[1]); break;
    case 3: r = w.exec_params(sql, params[0], params[1], params[2]); break;
    default: throw std::invalid_argument("Sql takes at most three parameters");
  }
  w.commit();
  return r;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit: it catches a condition that came true during the final sleep,
  // and makes a limit of zero still check once.
  return cond();
}

// Adds no token, which lets tests send a missing or forged one.
HttpResponse Admin(const std::string& method, const std::string& path, const HttpHeaders& headers,
                   const std::string& body) {
  return testing::Http(method, Server().AdminUrl() + path, headers, body);
}

HttpResponse Inbound(const std::string& method, const std::string& path, const HttpHeaders& headers,
                     const std::string& body) {
  return testing::Http(method, Server().InboundUrl() + path, headers, body);
}

// `path` is relative to the admin prefix: "/flow" becomes "/api/admin/flow". A null body sends
// neither content nor a Content-Type, while an empty object is sent as "{}".
HttpResponse Api(const std::string& method, const std::string& path, const Json& body) {
  HttpHeaders headers = {{"Authorization", "Bearer " + Token()}};
  if (body.is_null()) return Admin(method, "/api/admin" + path, headers);
  headers.push_back({"Content-Type", "application/json"});
  return Admin(method, "/api/admin" + path, headers, body.dump());
}

// Never throws on bad input: an unreadable body gives null, just as a literal null does.
Json BodyJson(const HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

// Compact JSON, as in {"error":"x"}; tests compare it byte for byte with the response.
std::string ApiError(const std::string& message) { return Json{{"error", message}}.dump(); }

namespace {
Json Node(const std::string& id, const std::string& type, Json config, const std::string& level, int pos) {
  Json n = {{"id", id}, {"type", type}, {"version", "0"}, {"name", id}, {"config", std::move(config)}};
  // Without a level the node gets no stack fields and `pos` is ignored.
  if (!level.empty()) {
    n["stack_level_id"] = level;
    n["stack_level_pos"] = pos;
    n["input_flow"] = true;
  }
  return n;
}
}  // namespace

Json JsNode(const std::string& id, const std::string& code, const std::string& level, int pos) {
  return Node(id, "javascript", {{"code", code}}, level, pos);
}

Json StatusNode(const std::string& id, const std::string& status, const std::string& http, const std::string& level,
                int pos) {
  return Node(id, "status", {{"status", status}, {"message", "status " + status}, {"http_status", http}}, level, pos);
}

Json SubflowNode(const std::string& id, const std::string& flow_id, const std::string& level, int pos) {
  return Node(id, "subflow", {{"flowId", flow_id}}, level, pos);
}

// Has a single level with the id "l1", so that is the `level` to give its nodes.
Json TaskFlow(const std::string& name, Json nodes) {
  return {{"name", name},
          {"mode", "task"},
          {"task_levels", Json::array({{{"id", "l1"}, {"order", 1}, {"name", "one"}}})},
          {"nodes", std::move(nodes)}};
}

// Every link runs from "out" to "in" and its id is made of both ends: {"a", "b"} gives "a-b".
// Listing a pair twice would repeat the id.
Json GraphFlow(const std::string& name, Json nodes, const std::vector<std::pair<std::string, std::string>>& links) {
  Json conns = Json::array();
  for (const auto& [src, dst] : links)
    conns.push_back({{"id", src + "-" + dst}, {"src_id", src}, {"src_key", "out"}, {"dst_id", dst}, {"dst_key", "in"}});
  return {{"name", name}, {"mode", "graph"}, {"nodes", std::move(nodes)}, {"connections", std::move(conns)}};
}

// Two steps that lead to each other: "init" names the node "brand", "next" goes to "done" and
// "back" to "ask". The ids are repeated in blocks and handlers, so a renamed step or node must be
// changed in each place.
Json WebFlow(const std::string& name) {
  Json ask = {{"id", "ask"},
              {"order", 1},
              {"name", "Ask"},
              {"config", {{"next_label", "Continue"}}},
              {"blocks", Json::array({{{"id", "b1"}, {"step_id", "ask"}, {"type", "input-text"}, {"key", "name"}}})},
              {"handlers", Json::array({{{"id", "h1"}, {"mode", "init"}, {"type", "node"}, {"order", 1},
                                         {"enabled", true}, {"node_id", "brand"}},
                                        {{"id", "h2"}, {"mode", "next"}, {"type", "step"}, {"order", 1},
                                         {"enabled", true}, {"step_id", "done"}}})}};
  Json done = {{"id", "done"},
               {"order", 2},
               {"name", "Done"},
               {"config", {{"back_label", "Edit"}}},
               {"blocks", Json::array({{{"id", "b2"}, {"step_id", "done"}, {"type", "markdown"},
                                        {"markdown", "Thanks ${web:name||nobody}"}}})},
               {"handlers", Json::array({{{"id", "h3"}, {"mode", "back"}, {"type", "step"}, {"order", 1},
                                          {"enabled", true}, {"step_id", "ask"}}})}};
  return {{"name", name},
          {"mode", "web"},
          {"conf", {{"web_title", "E2E page"}}},
          {"nodes", Json::array({Node("brand", "uibrand", {{"name", "Acme"}}, "", 0)})},
          {"steps", Json::array({ask, done})}};
}

// `definition` must contain "name", since operator[] on a const object may not be used with a
// missing key. A refused flow marks the test as failed and gives an empty id.
std::string CreateFlow(const Json& definition) {
  HttpResponse r = Api("POST", "/flow", Json{{"name", definition["name"]}, {"definition", definition}});
  if (r.status != 201) {
    ADD_FAILURE() << "flow create failed: " << r.status << " " << r.body;
    return "";
  }
  return BodyJson(r)["id"].get<std::string>();
}

std::string CreateActiveFlow(const Json& definition) {
  std::string id = CreateFlow(definition);
  if (id.empty()) return id;
  HttpResponse r = Api("GET", "/flow/activate/" + id);
  // The id is returned even so; the recorded failure already fails the test.
  if (r.status != 200) ADD_FAILURE() << "flow activation failed: " << r.status << " " << r.body;
  return id;
}

void E2eTest::SetUp() {
  // Skipping here keeps the test body from running, so no server is started without a database.
  if (!testing::TestDatabase::available()) GTEST_SKIP() << "no PostgreSQL cluster";
}

void E2eTest::TearDown() {
  // Looks at Slot() so that a failure before the first use does not start a server just to print
  // its log.
  if (HasFailure() && Slot()) std::cerr << "---- server log (last lines) ----\n" << TailOf(Slot()->Log(), 60);
}

}  // namespace quelta::e2e
