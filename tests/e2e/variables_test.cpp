// Server variables against the real program: the secret mask in every answer and
// the update table of the secret flag, the list order, refused writes, flow runs
// that read a changed value at their next run, and (with secret_variables_key set,
// on a server of its own) secret values encrypted in the table.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

using testing::ServerProcess;

// Checks server variables from three sides: what the admin API answers, what the variables table
// holds, and what a flow run receives. Stored reads the table past the API's mask, and VarEchoFlow
// builds a flow whose webhook answers the value, so a masked answer can be told from the real
// content. The Variables tests use the common server, which keeps secret values in clear.
// SecretVariables starts a server with an encryption key, and so has its own login, call and query
// helpers.
constexpr const char* kMask = "*******";

// A task flow that answers the server variable `key` (or "none" when there is none).
Json VarEchoFlow(const std::string& name, const std::string& key) {
  // The key becomes a JavaScript property name, so it must be a valid identifier: v_greeting
  // works, while v-greeting would read as a subtraction.
  Json def = TaskFlow(name, Json::array({JsNode("n1", "$out = {v: $vars." + key + "};", "l1", 1)}));
  // The declared default is what a run answers while no variable of this key is stored.
  def["vars"] = Json::array({{{"key", key}, {"required", false}, {"default", "none"}}});
  return def;
}

// Variables mostly stay in the table after a test, so each test has keys of its own, and one that
// reads the whole list must pick out its own.
class Variables : public E2eTest {
 protected:
  // Gives the answer's body, so a secret comes back masked. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  static Json Create(const std::string& key, const std::string& value, bool secret) {
    HttpResponse r = Api("POST", "/vars", Json{{"key", key}, {"value", value}, {"is_secret", secret}});
    EXPECT_EQ(r.status, 201) << r.body;
    return BodyJson(r);
  }
  // Reads past the API and its mask. The key must exist, since the first row is read without a
  // check.
  static std::string Stored(const std::string& key) {
    return Sql("SELECT value FROM variables WHERE key = $1", {key})[0][0].as<std::string>();
  }
};

TEST_F(Variables, SecretValuesAreMaskedAndTheMaskKeepsThem) {
  Json created = Create("v_secret", "s1", true);
  const std::string id = created["id"];
  EXPECT_EQ(created["value"], kMask);
  EXPECT_EQ(created["is_secret"], true);
  EXPECT_EQ(BodyJson(Api("GET", "/vars/" + id))["value"], kMask);
  // Starts false, so a variable missing from the list fails the test just as an unmasked one does.
  bool listed = false;
  for (const auto& v : BodyJson(Api("GET", "/vars")))
    if (v["key"] == "v_secret") listed = v["value"] == kMask;
  EXPECT_TRUE(listed);
  EXPECT_EQ(Stored("v_secret"), "s1");  // no key set: stored in clear

  // A client that saves what it was shown posts the mask back. That must leave s1 in place, not
  // store seven asterisks.
  HttpResponse kept = Api("PATCH", "/vars/" + id, Json{{"key", "v_secret"}, {"value", kMask}, {"is_secret", true}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(BodyJson(kept)["value"], kMask);
  EXPECT_EQ(Stored("v_secret"), "s1");
  HttpResponse replaced =
      Api("PATCH", "/vars/" + id, Json{{"key", "v_secret"}, {"value", "s2"}, {"is_secret", true}, {"description", "d"}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(BodyJson(replaced)["value"], kMask);
  EXPECT_EQ(BodyJson(replaced)["description"], "d");
  EXPECT_EQ(Stored("v_secret"), "s2");
}

TEST_F(Variables, AFlagChangeIgnoresThePostedValue) {
  // The posted value counts only where both flags agree. The stored and shown texts differ just in
  // the two rows that end up secret, where the answer holds the mask.
  struct Case {
    bool stored_secret, posted_secret;
    std::string want_stored, want_shown;
  } cases[] = {
      {false, false, "posted", "posted"},
      {true, true, "posted", kMask},
      {false, true, "old", kMask},  // turned secret: keeps the old value, masked from now on
      {true, false, "old", "old"},  // turned non-secret: shows the old value again
  };
  // Gives every row its own key, v_flag_0 to v_flag_3, because a second create under one key would
  // be refused.
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "v_flag_" + std::to_string(n++);
    const std::string id = Create(key, "old", c.stored_secret)["id"];
    HttpResponse r = Api("PATCH", "/vars/" + id, Json{{"key", key}, {"value", "posted"}, {"is_secret", c.posted_secret}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Stored(key), c.want_stored) << key;
    EXPECT_EQ(BodyJson(r)["value"], c.want_shown) << key;
    // Reads the variable again, since the PATCH answer alone could echo something other than what
    // was saved.
    EXPECT_EQ(BodyJson(Api("GET", "/vars/" + id))["value"], c.want_shown) << key;
  }
}

TEST_F(Variables, ListShowsSecretsFirstEachGroupByKey) {
  // The creation order b, d, a, c matches neither the flag nor the key order, so the expected c,
  // d, a, b can come only from sorting.
  Create("v_list_b", "1", false);
  Create("v_list_d", "2", true);
  Create("v_list_a", "3", false);
  Create("v_list_c", "4", true);
  std::vector<std::string> keys;
  // Variables left by other tests may be in the list too, so only this test's prefix counts.
  for (const auto& v : BodyJson(Api("GET", "/vars")))
    if (v["key"].get<std::string>().starts_with("v_list_")) keys.push_back(v["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"v_list_c", "v_list_d", "v_list_a", "v_list_b"}));
}

TEST_F(Variables, RefusedWritesWriteNothing) {
  const std::string id = Create("v_taken", "1", false)["id"];
  const std::string other = Create("v_other", "2", false)["id"];
  // The answer shows the pattern itself; the doubled backslash here is a single one in the text.
  const std::string pattern = "variable key must match pattern: ^[a-zA-Z0-9_\\-]{1,255}$";
  // The 256-character key is one over the limit. The two 404 rows carry a valid key, so it is the
  // id that gets them refused.
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/vars", {{"key", "v_taken"}, {"value", "x"}}, 422, "A variable with this key already exists"},
      {"POST", "/vars", {{"key", "has blank"}, {"value", "x"}}, 422, pattern},
      {"POST", "/vars", {{"key", std::string(256, 'k')}, {"value", "x"}}, 422, pattern},
      {"PATCH", "/vars/" + other, {{"key", "v_taken"}, {"value", "x"}}, 422, "A variable with this key already exists"},
      {"PATCH", "/vars/" + other, {{"key", "v.dot"}, {"value", "x"}}, 422, pattern},
      {"PATCH", "/vars/5b0f0f0e-1111-4222-8333-444455556666", {{"key", "v_none"}}, 404, "Not found"},
      {"PATCH", "/vars/not-a-uuid", {{"key", "v_none"}}, 404, "Not found"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, ApiError(c.error)) << c.method << " " << c.body;
  }
  // A write that was answered with an error but still made would leave one of these keys behind.
  EXPECT_EQ(Sql("SELECT count(*) FROM variables WHERE key IN ('has blank', 'v.dot', 'v_none')")[0][0].as<int>(), 0);
  EXPECT_EQ(Stored("v_other"), "2");
  // Updating a variable without naming its id in the body keeps its own key.
  HttpResponse same = Api("PATCH", "/vars/" + id, Json{{"key", "v_taken"}, {"value", "9"}});
  // A duplicate check on the key alone would answer 422 here, as v_taken is this variable's own
  // row.
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Api("GET", "/vars/not-a-uuid").body, ApiError("Not found"));
  EXPECT_EQ(Api("DELETE", "/vars/not-a-uuid").status, 404);
}

TEST_F(Variables, FlowRunsReadAChangedValueAtTheirNextRun) {
  const std::string flow = CreateActiveFlow(VarEchoFlow("v-echo", "v_greeting"));
  ASSERT_EQ(Api("POST", "/webhooks", Json{{"key", "v-echo"}, {"flow_id", flow}, {"output", "flow"}}).status, 201);
  EXPECT_EQ(Inbound("GET", "/w/v-echo").body, R"({"v":"none"})");
  const std::string id = Create("v_greeting", "hello", false)["id"];
  // The flow is not activated again between the calls; the next run must pick up the new variable
  // by itself.
  EXPECT_EQ(Inbound("GET", "/w/v-echo").body, R"({"v":"hello"})");
  // Leaving out is_secret on a plain variable is no flag change, so the posted value is taken.
  ASSERT_EQ(Api("PATCH", "/vars/" + id, Json{{"key", "v_greeting"}, {"value", "bye"}}).status, 200);
  EXPECT_EQ(Inbound("GET", "/w/v-echo").body, R"({"v":"bye"})");
  // A secret value reaches the run in clear.
  ASSERT_EQ(Api("PATCH", "/vars/" + id, Json{{"key", "v_greeting"}, {"value", "x"}, {"is_secret", true}}).status, 200);
  // It takes two updates: the one before turns the flag and ignores its "x", and only this one,
  // with the flag unchanged, stores a new value.
  ASSERT_EQ(Api("PATCH", "/vars/" + id, Json{{"key", "v_greeting"}, {"value", "hidden"}, {"is_secret", true}}).status, 200);
  EXPECT_EQ(Inbound("GET", "/w/v-echo").body, R"({"v":"hidden"})");

  HttpResponse deleted = Api("DELETE", "/vars/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "OK");
  // With the variable gone, the run falls back to the flow's default and does not keep the last
  // value.
  EXPECT_EQ(Inbound("GET", "/w/v-echo").body, R"({"v":"none"})");
  EXPECT_EQ(Api("DELETE", "/vars/" + id).status, 404);
}

// A server with secret_variables_key set and no signing secret of its own.
class SecretVariables : public E2eTest {
 protected:
  // 64 hex digits, which make 32 bytes. The server info test searches the answer for this text.
  static constexpr const char* kKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

  // Without a database server_ stays null, which the teardown methods check for.
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    // The empty signing secret is what makes the server info report "dynamic" further down.
    server_ = std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"QUELTA_SECRET_VARIABLES_KEY", kKeyHex}, {"QUELTA_JWT_SIGNING_SECRET", ""}});
    HttpResponse r = testing::Http("POST", server_->AdminUrl() + "/api/public/authenticate",
                                   {{"Content-Type", "application/json"}},
                                   Json{{"username", ServerProcess::kUsername}, {"password", ServerProcess::kPassword}}.dump());
    // An answer without a token leaves token_ empty, so a failed login shows in the status checks
    // of later calls.
    token_ = BodyJson(r).value("token", "");
  }
  // Stop comes before reset because the exit code and the log are read from the server object.
  static void TearDownTestSuite() {
    if (!server_) return;
    EXPECT_EQ(server_->Stop(), 0) << server_->Log();
    server_.reset();
  }
  // One server runs for the whole suite, so the log printed after a failure also holds lines from
  // earlier tests.
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << server_->Log();
  }

  // A null body is sent as empty text; dumping it would send the word null.
  static HttpResponse Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpHeaders h = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    return testing::Http(method, server_->AdminUrl() + "/api/admin" + path, h, body.is_null() ? "" : body.dump());
  }
  static HttpResponse Run(const std::string& key) { return testing::Http("GET", server_->InboundUrl() + "/w/" + key); }
  // Opens a connection to this server's own database for each call. Outside a transaction block
  // every statement takes effect at once, so the server sees it. Only the first parameter is
  // bound, so the SQL may use $1 and nothing higher.
  static pqxx::result Query(const std::string& sql, const std::vector<std::string>& params = {}) {
    pqxx::connection c(server_->Database().connection_string());
    pqxx::nontransaction tx(c);
    return params.empty() ? tx.exec(sql) : tx.exec_params(sql, params[0]);
  }
  static std::string Stored(const std::string& key) {
    return Query("SELECT value FROM variables WHERE key = $1", {key})[0][0].as<std::string>();
  }
  // Creates and activates a flow that echoes the variable, then puts a webhook on it and gives the
  // webhook's key for Run. The order matters, as the later calls need the flow's id. Call it once
  // per variable, since the names derive from the key.
  static std::string EchoHook(const std::string& key) {
    HttpResponse f = Call("POST", "/flow", Json{{"name", "s-" + key}, {"definition", VarEchoFlow("s-" + key, key)}});
    EXPECT_EQ(f.status, 201) << f.body;
    const std::string id = BodyJson(f).value("id", "");
    EXPECT_EQ(Call("GET", "/flow/activate/" + id).status, 200);
    EXPECT_EQ(Call("POST", "/webhooks", Json{{"key", "s-" + key}, {"flow_id", id}, {"output", "flow"}}).status, 201);
    return "s-" + key;
  }

  static inline std::unique_ptr<ServerProcess> server_;
  static inline std::string token_;
};

TEST_F(SecretVariables, SecretValuesAreEncryptedInTheTableAndClearForRuns) {
  const std::string hook = EchoHook("s_token");
  HttpResponse created = Call("POST", "/vars", Json{{"key", "s_token"}, {"value", "s3cret"}, {"is_secret", true}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = BodyJson(created)["id"];
  EXPECT_EQ(BodyJson(created)["value"], kMask);
  // Kept as the reference for the mask update below.
  const std::string sealed = Stored("s_token");
  EXPECT_TRUE(sealed.starts_with("qenc:v1:")) << sealed;
  // The prefix alone would not show that the value behind it is unreadable.
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(Run(hook).body, R"({"v":"s3cret"})");

  // The mask keeps the stored text; a new secret value is sealed afresh.
  ASSERT_EQ(Call("PATCH", "/vars/" + id, Json{{"key", "s_token"}, {"value", kMask}, {"is_secret", true}}).status, 200);
  // Compares the exact text: a sealed mask would carry the same prefix, so checking that would not
  // be enough.
  EXPECT_EQ(Stored("s_token"), sealed);
  ASSERT_EQ(Call("PATCH", "/vars/" + id, Json{{"key", "s_token"}, {"value", "other"}, {"is_secret", true}}).status, 200);
  EXPECT_TRUE(Stored("s_token").starts_with("qenc:v1:"));
  // The prefix cannot tell which value was sealed; the run can.
  EXPECT_EQ(Run(hook).body, R"({"v":"other"})");

  // Turned non-secret, the value is stored and shown in clear again; turned secret, sealed.
  HttpResponse opened = Call("PATCH", "/vars/" + id, Json{{"key", "s_token"}, {"value", "x"}, {"is_secret", false}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The flag changed, so the posted "x" is ignored and the earlier value is decrypted.
  EXPECT_EQ(BodyJson(opened)["value"], "other");
  EXPECT_EQ(Stored("s_token"), "other");
  ASSERT_EQ(Call("PATCH", "/vars/" + id, Json{{"key", "s_token"}, {"value", "x"}, {"is_secret", true}}).status, 200);
  EXPECT_TRUE(Stored("s_token").starts_with("qenc:v1:"));
  // Shows that "other" was sealed again, not the "x" posted with the flag.
  EXPECT_EQ(Run(hook).body, R"({"v":"other"})");

  // A plain variable stays in clear.
  ASSERT_EQ(Call("POST", "/vars", Json{{"key", "s_plain"}, {"value", "open"}}).status, 201);
  EXPECT_EQ(Stored("s_plain"), "open");
}

TEST_F(SecretVariables, ClearValuesStoredEarlierStayReadableAndDamagedOnesFailTheRun) {
  const std::string hook = EchoHook("s_early");
  // Plain SQL bypasses the API's sealing, which gives a row marked secret whose value is in clear.
  Query("INSERT INTO variables (key, value, is_secret) VALUES ('s_early', 'from-before', true)");
  // Any write through the API drops the cached variables.
  ASSERT_EQ(Call("POST", "/vars", Json{{"key", "s_touch"}, {"value", "1"}}).status, 201);
  // Without the qenc:v1: prefix the value is handed to the run as it stands.
  EXPECT_EQ(Run(hook).body, R"({"v":"from-before"})");

  // Sealed under another key (or damaged): the run fails with a clear error, never
  // hands the flow a garbage value.
  Query("UPDATE variables SET value = 'qenc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE key = 's_early'");
  // Needed again after the direct update: with the variables still cached, the run could go on
  // answering "from-before".
  ASSERT_EQ(Call("POST", "/vars", Json{{"key", "s_touch2"}, {"value", "1"}}).status, 201);
  HttpResponse failed = Run(hook);
  EXPECT_NE(failed.status, 200) << failed.body;
  // The error must not show the stored text to whoever called the webhook.
  EXPECT_EQ(failed.body.find("AAAA"), std::string::npos) << failed.body;
  // The log names the variable, so an operator can tell which one to set again.
  EXPECT_NE(server_->Log().find("secret variable s_early cannot be decrypted"), std::string::npos) << server_->Log();
}

TEST_F(SecretVariables, ServerInfoCarriesNothingOfTheKeys) {
  HttpResponse r = Call("GET", "/server/info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyJson(r)["jwt_signing_secret"], "dynamic");
  // The exact count makes any new field fail here, so whoever adds one has to look at what it
  // reveals.
  EXPECT_EQ(BodyJson(r).size(), 16u);
  EXPECT_EQ(r.body.find(kKeyHex), std::string::npos);
  // This server has the key, so the notice about a missing one must not appear in its log.
  EXPECT_EQ(server_->Log().find("secret_variables_key is not set"), std::string::npos);
}

}  // namespace
}  // namespace quelta::e2e
