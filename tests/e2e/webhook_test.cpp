// Webhook runs and the webhook endpoints against the real program: a flow created,
// activated and called with and without a token, its output and status, output "none",
// and create/read/update/delete with the cache refresh on a key change.

#include <atomic>

#include "pkg/nodes/x_http/test_peer.h"
#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// Its 22 characters clear the 16-character minimum that CreateRefusals checks. TokenCheck sends
// the first 16 of them as a wrong token, so that case is refused because it does not match in
// full.
constexpr const char* kToken = "0123456789abcdef-token";

// The flows are made once for the suite and shared, while each test makes its own webhooks with
// Hook under keys no other test uses. A test that edits a flow has to create its own, because the
// others rely on the exact output and revision of the shared ones.
class Webhooks : public E2eTest {
 protected:
  static void SetUpTestSuite() {
    // Without a test database nothing is created and the four ids stay empty.
    if (!testing::TestDatabase::available()) return;
    // echo → status 404: answers the input it got, with status 404.
    echo404_ = CreateActiveFlow(GraphFlow(
        "w-echo-404", Json::array({JsNode("echo", "$out = $in;"), StatusNode("st", "ok", "404")}), {{"echo", "st"}}));
    // The script does produce an object, so the empty body that OutputNoneAndNoContent expects is
    // due to status 204 and not to a flow without output.
    no_content_ = CreateActiveFlow(GraphFlow(
        "w-204", Json::array({JsNode("js", "$out = {x: 1};"), StatusNode("st", "ok", "204")}), {{"js", "st"}}));
    plain_ = CreateActiveFlow(TaskFlow("w-plain", Json::array({JsNode("n1", "$out = {v: 1};", "l1", 1)})));
    // include_node_input puts the request into the stored event data, and persistent makes the
    // event a row. OutputNoneAndNoContent needs both, since it finds the run by searching the
    // event table for a marker from its request body.
    Json event = {{"id", "ev"},      {"type", "event"}, {"version", "0"}, {"name", "ev"},
                  {"config", {{"type", "e2e.quiet"}, {"persistent", true}, {"include_node_input", true}}},
                  {"stack_level_id", "l1"}, {"stack_level_pos", 1}, {"input_flow", true}};
    quiet_ = CreateActiveFlow(TaskFlow("w-quiet", Json::array({event})));
  }

  // Creates a webhook through the API; gives its id.
  static std::string Hook(const std::string& key, const std::string& flow, const std::string& token,
                          const std::string& output = "flow") {
    HttpResponse r = Api("POST", "/webhooks", Json{{"key", key}, {"flow_id", flow}, {"auth_token", token}, {"output", output}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function gives a
    // string. After a failure the caller goes on with whatever id the answer held, or with an
    // empty one.
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = BodyJson(r);
    return j.is_object() && j.contains("id") ? j["id"].get<std::string>() : "";
  }

  // Set only by SetUpTestSuite and read by the tests. They are static because that function runs
  // before any fixture object exists.
  static inline std::string echo404_, no_content_, plain_, quiet_;
};

// The flow returns its own input, so the response body shows exactly what the server handed to the
// flow. The 404 comes from the status node; the checks on the body tell it from the 404 of a
// webhook that was not found.
TEST_F(Webhooks, RunAnswersTheFlowOutputWithTheStatusNodesStatus) {
  Hook("w-open", echo404_, "");
  HttpResponse r = Inbound("POST", "/w/w-open?a=1&a=2&b=x",
                           {{"Content-Type", "application/json"}, {"x-test", "v"}, {"X-TEST", "w"}}, R"({"k":[1,2]})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  Json in = BodyJson(r);
  ASSERT_TRUE(in.is_object()) << r.body;
  EXPECT_EQ(in["client_ip"], "127.0.0.1");
  EXPECT_EQ(in["method"], "POST");
  EXPECT_EQ(in["headers"]["X-Test"], "v; w") << in["headers"];  // one name, its values in arrival order
  // Query values stay strings, and a repeated name keeps its last value: a=1&a=2 gives "2".
  // Repeated headers are joined instead.
  EXPECT_EQ(in["query"], (Json{{"a", "2"}, {"b", "x"}}));
  EXPECT_EQ(in["body"], (Json{{"k", {1, 2}}}));
  EXPECT_EQ(in["webhook_key"], "w-open");
  EXPECT_EQ(in["webhook_id"], Sql("SELECT id::text FROM webhook WHERE key = 'w-open'")[0][0].as<std::string>());

  // The body is read only for the methods that carry one and only when it is JSON.
  struct Case {
    // An empty content_type sends no Content-Type header. Bodies with a NUL byte are built with an
    // explicit length, since the plain constructor would stop at the NUL: "123\0" would shrink to
    // the valid JSON 123 and the case would test nothing.
    std::string method, content_type, body;
    long want_status;
    // The expected "body" member of the echoed input, null when the request body was not read. It
    // is not compared in the rows that want 400, where the flow's echo is not the answer.
    Json want_body;
  } cases[] = {
      {"GET", "", "", 404, nullptr},
      {"GET", "application/json", R"({"ignored":1})", 404, nullptr},
      {"POST", "text/plain", "hello", 404, nullptr},
      {"PUT", "  application/json; charset=utf-8", "[1,2]", 404, {1, 2}},
      {"DELETE", "application/json", "7", 404, 7},
      {"PATCH", "application/json", "", 400, nullptr},
      {"POST", "application/json", "{broken", 400, nullptr},
      // Bytes after the value refuse the body; a lone surrogate escape reads as U+FFFD.
      {"POST", "application/json", std::string("123\0", 4), 400, nullptr},
      {"POST", "application/json", std::string("{\"a\":1}\0{\"b\":2}", 15), 400, nullptr},
      {"POST", "application/json", R"({"s":"\ud83d"})", 404, {{"s", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type + " " + c.body);
    HttpHeaders h;
    if (!c.content_type.empty()) h.push_back({"Content-Type", c.content_type});
    // Sent through Admin, while the call above used Inbound, so the webhook path is expected to
    // answer on both sides.
    HttpResponse a = Admin(c.method, "/w/w-open", h, c.body);
    EXPECT_EQ(a.status, c.want_status);
    if (c.want_status == 400) {
      EXPECT_EQ(a.body, ApiError("Invalid input. Request body should contain valid JSON"));
    } else {
      EXPECT_EQ(BodyJson(a)["body"], c.want_body) << a.body;
    }
  }
  // A webhook without a token takes any Authorization header as one of the headers.
  EXPECT_EQ(BodyJson(Inbound("GET", "/w/w-open", {{"Authorization", "Bearer x"}}))["headers"]["Authorization"],
            "Bearer x");
}

// Each call carries a number of its own in both query and body: thread 3, call 7 sends 307. An
// answer that got mixed up with another call's would hold a different number and not be counted. 8
// threads with 10 calls each must give 80 right answers.
TEST_F(Webhooks, ConcurrentCallsEachGetTheirOwnAnswer) {
  Hook("w-parallel", echo404_, "");
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; right is
    // shared and therefore atomic.
    callers.emplace_back([t, &right] {
      for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        HttpResponse r = Inbound("POST", "/w/w-parallel?n=" + n, {{"Content-Type", "application/json"}},
                                 "{\"n\":" + n + "}");
        Json j = BodyJson(r);
        // is_object is tested before the members are read, since indexing a string or array by
        // name throws, and an exception leaving a thread ends the whole test program. The query
        // holds n as text and the body as a number, hence the two comparisons.
        if (r.status == 404 && j.is_object() && j["query"]["n"] == n && j["body"]["n"] == std::stoi(n)) ++right;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), 80);
}

// The cases fix the order in which a token is looked for. A non-empty Authorization header decides
// alone, even when the query holds the right token; an absent or empty one leaves it to
// auth_token. "Bearer " is matched with its exact case and is optional, so "bearer " plus the
// token is refused while the bare token passes.
TEST_F(Webhooks, TokenCheck) {
  Hook("w-guarded", plain_, kToken);
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    std::string name;
    HttpHeaders headers;
    std::string query;
    long want_status;
  } cases[] = {
      {"bearer header", {{"Authorization", bearer}}, "", 200},
      {"query parameter", {}, std::string("?auth_token=") + kToken, 200},
      {"lower-case scheme", {{"Authorization", std::string("bearer ") + kToken}}, "", 401},
      {"bare token in header", {{"Authorization", kToken}}, "", 200},
      {"wrong header beats right query", {{"Authorization", "Bearer wrong"}}, std::string("?auth_token=") + kToken, 401},
      {"empty header falls back to query", {{"Authorization", ""}}, std::string("?auth_token=") + kToken, 200},
      {"prefix of the token", {{"Authorization", "Bearer 0123456789abcdef"}}, "", 401},
      {"none", {}, "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Inbound("GET", "/w/w-guarded" + c.query, c.headers);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_status == 200 ? R"({"v":1})" : ApiError("Unauthorized"));
  }
}

TEST_F(Webhooks, OutputNoneAndNoContent) {
  Hook("w-quiet", quiet_, "", "none");
  HttpResponse quiet = Inbound("POST", "/w/w-quiet", {{"Content-Type", "application/json"}}, R"({"n":"q1"})");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, "");
  // The flow still ran to its end: its event node stored the event.
  EXPECT_TRUE(Eventually([] {
    // The answer does not show that the event row is written yet, so the query is repeated until
    // it is. q1 occurs only in this request, which ties the row to this call.
    return Sql("SELECT count(*) FROM event WHERE event_type = 'e2e.quiet' AND data::text LIKE '%q1%'")[0][0].as<int>() == 1;
  }));

  Hook("w-204", no_content_, "");
  HttpResponse empty = Inbound("GET", "/w/w-204");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
}

TEST_F(Webhooks, FlowsThatCannotRunAnswerNotFound) {
  // Created but not activated. Hook still expects 201, so the refusal comes when the webhook is
  // called and not when it is made.
  const std::string inactive = CreateFlow(TaskFlow("w-inactive", Json::array({JsNode("n1", "$out = 1;", "l1", 1)})));
  Hook("w-inactive", inactive, "");
  EXPECT_EQ(Inbound("GET", "/w/w-inactive").body, ApiError("Not found"));
  // A webhook row aimed at a web flow (the API refuses to make one).
  const std::string web = CreateActiveFlow(WebFlow("w-web"));
  // Written straight to the table because the API answers 422 for a web flow, as CreateRefusals
  // checks. This reaches the check made at call time.
  Sql("INSERT INTO webhook (key, flow_id, output) VALUES ('w-web', $1, 'flow')", {web});
  HttpResponse r = Inbound("GET", "/w/w-web");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ApiError("Not found"));
}

// The steps depend on each other. The edit changes the stored definition to v 2 while calls still
// give v 1; deactivation makes the webhook answer "Not found"; only the new activation brings v 2
// into use.
TEST_F(Webhooks, OnlyAnActivationChangesWhatAWebhookRuns) {
  const std::string id = CreateActiveFlow(TaskFlow("w-revisions", Json::array({JsNode("n1", "$out = {v: 1};", "l1", 1)})));
  Hook("w-revisions", id, "");
  EXPECT_EQ(Inbound("GET", "/w/w-revisions").body, R"({"v":1})");
  // Starts from the stored definition and changes only the script, so the code is the sole
  // difference between the two revisions.
  Json def = BodyJson(Api("GET", "/flow/" + id))["definition"];
  def["nodes"][0]["config"]["code"] = "$out = {v: 2};";
  ASSERT_EQ(Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", "w-revisions"}, {"definition", def}}).status, 200);
  EXPECT_EQ(Inbound("GET", "/w/w-revisions").body, R"({"v":1})");
  ASSERT_EQ(Api("GET", "/flow/deactivate/" + id).status, 200);
  EXPECT_EQ(Inbound("GET", "/w/w-revisions").body, ApiError("Not found"));
  ASSERT_EQ(Api("GET", "/flow/activate/" + id).status, 200);
  EXPECT_EQ(Inbound("GET", "/w/w-revisions").body, R"({"v":2})");
}

// Every refused body uses a key from w-c1 to w-c5, except the one that tests the taken key, so the
// count at the end can prove that no refusal left a row behind.
TEST_F(Webhooks, CreateRefusals) {
  Hook("w-taken", plain_, "");
  const std::string web = CreateFlow(WebFlow("w-web-target"));
  struct Case {
    std::string name;
    Json body;
    std::string want_body;
  } cases[] = {
      {"key taken", {{"key", "w-taken"}, {"flow_id", plain_}, {"output", "flow"}},
       ApiError("A webhook with this key already exists")},
      {"web flow", {{"key", "w-c1"}, {"flow_id", web}, {"output", "flow"}},
       ApiError("Flow not found (only task and graph flows supported")},
      {"no such flow", {{"key", "w-c2"}, {"flow_id", "5b0f0f0e-1111-4222-8333-444455556666"}, {"output", "flow"}},
       ApiError("Flow not found (only task and graph flows supported")},
      {"output last", {{"key", "w-c3"}, {"flow_id", plain_}, {"output", "last"}},
       ApiError("Failed to create webhook: invalid output type")},
      {"output empty", {{"key", "w-c4"}, {"flow_id", plain_}, {"output", ""}},
       ApiError("Failed to create webhook: invalid output type")},
      {"short token", {{"key", "w-c5"}, {"flow_id", plain_}, {"output", "flow"}, {"auth_token", "12345"}},
       ApiError("auth token must have at least 16 characters")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Api("POST", "/webhooks", c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, c.want_body);
  }
  // An object without any of the fields is answered differently from the cases above: status 503
  // and a bare JSON string.
  HttpResponse unreadable = Admin("POST", "/api/admin/webhooks", {{"Authorization", "Bearer " + Token()}}, "{}");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, R"("Unprocessable Entity")");
  // The pattern also matches keys that start with w-crud-, so rows like those of
  // CrudWithSummariesAndCacheRefresh must not exist yet when this runs.
  EXPECT_EQ(Sql("SELECT count(*) FROM webhook WHERE key LIKE 'w-c%'")[0][0].as<int>(), 0);
}

// One webhook is followed through its life, and each step builds on the one before. Its key goes
// from w-crud-b to w-crud-c, its token from empty to kToken and back to empty, its output from
// "flow" to "last", and then it is deleted.
TEST_F(Webhooks, CrudWithSummariesAndCacheRefresh) {
  HttpResponse created = Api("POST", "/webhooks", Json{{"key", "w-crud-b"}, {"flow_id", plain_}, {"output", "flow"}});
  ASSERT_EQ(created.status, 201) << created.body;
  Json hook = BodyJson(created);
  const std::string id = hook["id"];
  EXPECT_EQ(hook["key"], "w-crud-b");
  EXPECT_EQ(hook["output"], "flow");
  EXPECT_EQ(hook["auth_token"], "");
  // The answer of a write carries the detail summary, like a read.
  EXPECT_EQ(hook["flow"]["name"], "w-plain") << hook;
  EXPECT_EQ(hook["flow"]["id"], plain_);
  // Made second but sorted first, so the list check below can tell key order from creation order.
  Hook("w-crud-a", echo404_, kToken);

  // The list is ordered by key and each element holds the list summary of its flow.
  std::vector<Json> mine;
  // The list may also hold webhooks of other tests, so only this test's prefix is kept.
  for (const auto& w : BodyJson(Api("GET", "/webhooks")))
    if (w["key"].get<std::string>().starts_with("w-crud-")) mine.push_back(w);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["key"], "w-crud-a");
  EXPECT_EQ(mine[0]["auth_token"], kToken);
  EXPECT_EQ(mine[0]["flow"]["name"], "w-echo-404");
  EXPECT_EQ(mine[0]["flow"]["mode"], "graph");
  EXPECT_EQ(mine[1]["flow"]["id"], plain_);
  EXPECT_EQ(mine[1]["flow"]["revision"], 1);
  EXPECT_EQ(mine[1]["flow"]["active"], true);
  EXPECT_TRUE(mine[1]["flow"]["definition"].is_null());
  EXPECT_TRUE(mine[1]["flow"]["tags"].is_null());

  // The detail holds the detail summary: fewer columns, the rest at their zero values.
  Json detail = BodyJson(Api("GET", "/webhooks/" + id));
  EXPECT_EQ(detail["key"], "w-crud-b");
  EXPECT_EQ(detail["flow"]["name"], "w-plain");
  EXPECT_EQ(detail["flow"]["mode"], "task");
  // The list has just shown this flow as active at revision 1, so 0 and false here mean columns
  // that were not filled, not the state of the flow.
  EXPECT_EQ(detail["flow"]["revision"], 0);
  EXPECT_EQ(detail["flow"]["active"], false);
  EXPECT_TRUE(detail["flow"]["definition"].is_null());
  EXPECT_EQ(Api("GET", "/webhooks/5b0f0f0e-1111-4222-8333-444455556666").body, ApiError("Not found"));
  EXPECT_EQ(Api("GET", "/webhooks/not-a-uuid").body, ApiError("Not found"));

  // Served and cached under its key; a new key takes effect at once on both sides.
  EXPECT_EQ(Inbound("GET", "/w/w-crud-b").body, R"({"v":1})");
  Json patch = {{"id", id}, {"key", "w-crud-c"}, {"flow_id", plain_}, {"output", "flow"}, {"auth_token", kToken}};
  HttpResponse renamed = Api("PATCH", "/webhooks/" + id, patch);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(BodyJson(renamed)["key"], "w-crud-c");
  EXPECT_EQ(BodyJson(renamed)["flow"]["mode"], "task");
  EXPECT_EQ(Inbound("GET", "/w/w-crud-b").body, ApiError("Not found"));
  // 401 and not "Not found" shows that the new key is known and that the token set by the same
  // update is already enforced.
  EXPECT_EQ(Inbound("GET", "/w/w-crud-c").status, 401);
  EXPECT_EQ(Inbound("GET", std::string("/w/w-crud-c?auth_token=") + kToken).body, R"({"v":1})");

  // These updates go to the path of the renamed webhook. The one without an id in its body is
  // refused for its own key, although the same key passes when the id is given, so the id in the
  // body is what exempts a webhook from the duplicate check.
  struct Case {
    std::string name;
    Json body;
    long want_status;
    std::string want_body;
  } cases[] = {
      {"key of another", {{"id", id}, {"key", "w-crud-a"}, {"flow_id", plain_}, {"output", "flow"}}, 422,
       ApiError("A webhook with this key already exists")},
      {"no id keeps own key", {{"key", "w-crud-c"}, {"flow_id", plain_}, {"output", "flow"}}, 422,
       ApiError("A webhook with this key already exists")},
      {"short token", {{"id", id}, {"key", "w-crud-c"}, {"flow_id", plain_}, {"output", "flow"}, {"auth_token", "short"}},
       422, ApiError("auth token must have at least 16 characters")},
      {"no such flow",
       {{"id", id}, {"key", "w-crud-c"}, {"flow_id", "5b0f0f0e-1111-4222-8333-444455556666"}, {"output", "flow"}}, 422,
       ApiError("Flow not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Api("PATCH", "/webhooks/" + id, c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
  }
  EXPECT_EQ(Api("PATCH", "/webhooks/" + id, "not an object").body, ApiError("Invalid input"));
  // The body still names the existing webhook, but the path names none, and the path decides.
  EXPECT_EQ(Api("PATCH", "/webhooks/5b0f0f0e-1111-4222-8333-444455556666", patch).body, ApiError("Not found"));
  // The refusals left the token in place.
  EXPECT_EQ(Inbound("GET", "/w/w-crud-c").status, 401);

  // An explicitly empty token clears it.
  patch["auth_token"] = "";
  ASSERT_EQ(Api("PATCH", "/webhooks/" + id, patch).status, 200);
  EXPECT_EQ(Inbound("GET", "/w/w-crud-c").body, R"({"v":1})");
  // An update does not test the output: "last" is stored and answers no body.
  patch["output"] = "last";
  // patch still carries the empty token from the step before, so the call below needs none. Create
  // refuses the same output with 422.
  HttpResponse last = Api("PATCH", "/webhooks/" + id, patch);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(BodyJson(last)["output"], "last");
  HttpResponse silent = Inbound("GET", "/w/w-crud-c");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");

  // The flow cannot go while the webhook points to it.
  Hook("w-crud-d", no_content_, "");
  // A webhook of its own on this flow lets the check hold when the test runs alone. The refusal
  // also matters to the suite, since the flow is shared.
  HttpResponse blocked = Api("DELETE", "/flow/" + no_content_);
  EXPECT_EQ(blocked.status, 404);
  EXPECT_EQ(blocked.body, ApiError("Delete failed, remove webhook associations first"));

  HttpResponse deleted = Api("DELETE", "/webhooks/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "OK");
  // The key was served from this webhook just before, so this also shows that deletion reaches the
  // cache.
  EXPECT_EQ(Inbound("GET", "/w/w-crud-c").body, ApiError("Not found"));
  HttpResponse again = Api("DELETE", "/webhooks/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, ApiError("Not found"));
}

// The webhook input goes to the http node, which posts it to the peer; the reply passes through
// jsAfter to the next node. What jsAfter puts in $data arrives there, what it puts in $meta does
// not.
TEST_F(Webhooks, HttpNodeCallsAPeerAndItsScriptKeepsOnlyTheDataStore) {
  using nodes::x_http::testing::Reply;
  // The request body is pasted in unquoted, so the reply is valid JSON only when the node sends
  // JSON. The peer must be started before the flow is built, because its URL goes into the node's
  // config.
  nodes::x_http::testing::TestPeer peer([](const nodes::x_http::testing::SeenRequest& r) {
    return Reply(200, "application/json", R"({"peer_saw": )" + r.body + "}");
  });
  // sendInputData posts the node's whole input, not just the caller's body, which is why the next
  // node finds {"x":1} under peer_saw.body.
  Json call = {{"id", "call"}, {"type", "http"}, {"version", "0"}, {"name", "call"},
               {"config", {{"url", peer.Url("/hello")}, {"method", "POST"}, {"sendInputData", true},
                           {"jsAfter", "$data.status = $in.status_code; $meta.hidden = 1; $out = $in.body;"}}}};
  std::string flow = CreateActiveFlow(GraphFlow(
      "w-http", Json::array({call, JsNode("after", "$out = {peer: $in.peer_saw.body, status: $data.status, "
                                                  "meta_kept: $meta.hidden !== undefined};")}),
      {{"call", "after"}}));
  Hook("w-http", flow, "");
  HttpResponse r = Inbound("POST", "/w/w-http", {{"Content-Type", "application/json"}}, R"({"x":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyJson(r), (Json{{"peer", {{"x", 1}}}, {"status", 200}, {"meta_kept", false}})) << r.body;
  // Asserted because the element is indexed next; exactly one also rules out a repeated call.
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].target, "/hello");
  EXPECT_EQ(peer.Requests()[0].Header("content-type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace quelta::e2e
