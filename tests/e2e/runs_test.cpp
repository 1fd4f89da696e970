// The run history against the real program: what webhook calls leave in it under
// each of the flow's settings, the caps and the masking of secret values, and the
// list and detail endpoints with their filters and refusals.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

class Runs : public E2eTest {
 protected:
  // A webhook `key` on a new active flow that answers {"n": body.n, ...} or, when
  // the body says "fail", fails in its node "n2" (a status node refusing 301);
  // `kept` is its run_history setting (empty: none set).
  static std::string HookedFlow(const std::string& key, const std::string& kept) {
    Json def = GraphFlow("runs-" + key,
                         Json::array({JsNode("n1", "$out = {n: $in.body.n, code: $in.body.fail ? '301' : '200'};"),
                                      StatusNode("n2", "ok", "${in:code}")}),
                         {{"n1", "n2"}});
    if (!kept.empty()) def["conf"] = Json{{"run_history", kept}};
    const std::string id = CreateActiveFlow(def);
    HttpResponse r = Api("POST", "/webhooks", Json{{"key", key}, {"flow_id", id}, {"output", "flow"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return id;
  }
  static HttpResponse Call(const std::string& key, const Json& body) {
    return Inbound("POST", "/w/" + key, {{"Content-Type", "application/json"}}, body.dump());
  }
  // The runs of flow `id`, newest first, once `count` of them are recorded.
  static Json RunsOf(const std::string& id, size_t count) {
    Json page;
    Eventually([&] {
      page = BodyJson(Api("GET", "/runs?flow=" + id));
      return page["data"].size() >= count;
    });
    return page["data"];
  }
  static Json Detail(const Json& run) { return BodyJson(Api("GET", "/runs/" + run["id"].get<std::string>())); }
};

TEST_F(Runs, EachSettingKeepsTheDataItSays) {
  struct Case {
    std::string kept;
    bool okData, errorData;
  } cases[] = {{"", false, true}, {"on_error", false, true}, {"always", true, true}, {"none", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    const std::string key = "runs-mode-" + (c.kept.empty() ? std::string("default") : c.kept);
    const std::string id = HookedFlow(key, c.kept);
    ASSERT_EQ(Call(key, {{"n", 1}}).status, 200);
    ASSERT_EQ(Call(key, {{"fail", true}}).status, 400);
    Json runs = RunsOf(id, 2);
    ASSERT_EQ(runs.size(), 2u) << runs;
    const Json& failed = runs[0]["status"] == "error" ? runs[0] : runs[1];
    const Json& ok = runs[0]["status"] == "ok" ? runs[0] : runs[1];
    EXPECT_EQ(ok["status"], "ok");
    EXPECT_EQ(ok["source"], "webhook");
    EXPECT_EQ(ok["webhook_key"], key);
    EXPECT_EQ(ok["http_status"], 200);
    EXPECT_EQ(ok["flow_name"], "runs-" + key);
    EXPECT_EQ(ok["revision"], 1);
    EXPECT_TRUE(ok["failed_node_id"].is_null());
    EXPECT_TRUE(ok["link_key"].is_null());
    EXPECT_EQ(ok["stats"]["count_nodes_ran"], 2) << ok;
    EXPECT_EQ(failed["http_status"], 400);
    EXPECT_EQ(failed["failed_node_id"], "n2");
    EXPECT_NE(failed["error"].get<std::string>().find("3XX"), std::string::npos) << failed;
    // The failing node's own text, once, without the engine's wrapping around it.
    EXPECT_EQ(failed["error"], "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges (not 3XX)") << failed;
    EXPECT_FALSE(ok.contains("input"));

    Json okRun = Detail(ok), failedRun = Detail(failed);
    EXPECT_EQ(okRun["input"].is_object(), c.okData) << okRun;
    EXPECT_EQ(okRun["trace"].is_array(), c.okData) << okRun;
    EXPECT_EQ(failedRun["input"].is_object(), c.errorData) << failedRun;
    EXPECT_EQ(failedRun["output"].is_object(), c.errorData) << failedRun;
    EXPECT_EQ(failedRun["trace"].is_array(), c.errorData) << failedRun;
    if (c.okData) {
      EXPECT_EQ(okRun["input"]["data"]["body"]["n"], 1) << okRun;
      EXPECT_EQ(okRun["output"]["data"]["n"], 1) << okRun;
      ASSERT_GE(okRun["trace"].size(), 2u) << okRun;
      EXPECT_EQ(okRun["trace"][0]["meta"]["dst_node_id"], "n1") << okRun;
    }
    if (c.errorData) {
      // The failed run's trace holds every step; "always" with the data of each,
      // "on_error" with that of the failing node's input only.
      const Json& trace = failedRun["trace"];
      ASSERT_GE(trace.size(), 2u) << failedRun;
      std::size_t withData = 0;
      bool failedInputSeen = false;
      for (const Json& step : trace) {
        EXPECT_TRUE(step["meta"].contains("dst_node_id") || step["meta"].contains("src_node_id")) << step;
        const bool kept = !step.contains("data_kept");
        if (kept) ++withData;
        else EXPECT_TRUE(step["data_kept"] == false && step["data"].is_null()) << step;
        if (step["meta"].value("dst_node_id", "") == "n2") {
          failedInputSeen = true;
          EXPECT_TRUE(kept) << step;
          EXPECT_EQ(step["data"]["code"], "301") << step;
        }
      }
      EXPECT_TRUE(failedInputSeen) << trace;
      EXPECT_EQ(withData, c.okData ? trace.size() : 1u) << trace;
    }
    EXPECT_EQ(failedRun["data_cut"], false);
    // The definition that ran, from the archive.
    EXPECT_EQ(failedRun["definition"]["nodes"][1]["id"], "n2") << failedRun;
  }
}

TEST_F(Runs, DataIsCappedAndSecretsMasked) {
  ASSERT_EQ(Api("POST", "/vars", Json{{"key", "runs_token"}, {"value", "s3cr3t-value-4711"}, {"is_secret", true}}).status,
            201);
  Json def = TaskFlow("runs-secret", Json::array({JsNode("n1", "$out = {echo: $in.body.s, t: $vars.runs_token};", "l1", 1)}));
  def["vars"] = Json::array({{{"key", "runs_token"}, {"required", false}, {"default", "none"}}});
  def["conf"] = Json{{"run_history", "always"}};
  const std::string id = CreateActiveFlow(def);
  ASSERT_EQ(Api("POST", "/webhooks", Json{{"key", "runs-secret"}, {"flow_id", id}, {"output", "flow"}}).status, 201);

  HttpResponse small = Call("runs-secret", {{"s", "says s3cr3t-value-4711"}});
  ASSERT_EQ(small.status, 200);
  EXPECT_NE(small.body.find("s3cr3t-value-4711"), std::string::npos);  // the caller gets it; the record does not
  Json run = Detail(RunsOf(id, 1)[0]);
  EXPECT_EQ(run["output"]["data"]["t"], "*******") << run;
  EXPECT_EQ(run["output"]["data"]["echo"], "says *******") << run;
  EXPECT_EQ(run["input"]["data"]["body"]["s"], "says *******") << run;
  EXPECT_EQ(run["trace"].dump().find("s3cr3t"), std::string::npos) << run;
  EXPECT_EQ(run["data_cut"], false);

  // A body beyond the cap is kept as the text of its first bytes, marked as cut.
  ASSERT_EQ(Call("runs-secret", {{"s", std::string(100 * 1024, 'x')}}).status, 200);
  Json big = Detail(RunsOf(id, 2)[0]);
  EXPECT_EQ(big["data_cut"], true) << big["id"];
  ASSERT_TRUE(big["input"].is_string());
  EXPECT_LE(big["input"].get<std::string>().size(), 64u * 1024);
  EXPECT_TRUE(big["input"].get<std::string>().starts_with("{")) << big["input"].get<std::string>().substr(0, 40);
  ASSERT_TRUE(big["output"].is_string());
}

TEST_F(Runs, ListFiltersPagesAndRefuses) {
  const std::string id = HookedFlow("runs-list", "none");
  for (int n = 0; n < 3; ++n) ASSERT_EQ(Call("runs-list", {{"n", n}}).status, 200);
  ASSERT_EQ(Call("runs-list", {{"fail", true}}).status, 400);
  ASSERT_EQ(RunsOf(id, 4).size(), 4u);

  Json errors = BodyJson(Api("GET", "/runs?flow=" + id + "&status=error"));
  EXPECT_EQ(errors["total"], 1);
  Json page = BodyJson(Api("GET", "/runs?flow=" + id + "&source=webhook&limit=2&page=2"));
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["limit"], 2);
  EXPECT_EQ(page["data"].size(), 2u);
  // Newest first: the error run was the last call.
  Json first = BodyJson(Api("GET", "/runs?flow=" + id + "&limit=1"));
  EXPECT_EQ(first["data"][0]["status"], "error");
  EXPECT_EQ(BodyJson(Api("GET", "/runs?flow=" + id + "&source=link"))["total"], 0);
  EXPECT_EQ(BodyJson(Api("GET", "/runs?flow=" + id + "&to=2000-01-01T00:00:00Z"))["total"], 0);
  EXPECT_EQ(BodyJson(Api("GET", "/runs?flow=" + id + "&from=2000-01-01T00:00:00Z"))["total"], 4);
  EXPECT_EQ(BodyJson(Api("GET", "/runs"))["limit"], 50);

  for (const char* query : {"flow=nope", "status=failed", "source=editor", "from=yesterday", "to=2024-13-01T00:00:00Z",
                            "page=0", "page=x", "limit=0", "limit=201"}) {
    SCOPED_TRACE(query);
    HttpResponse r = Api("GET", std::string("/runs?") + query);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(BodyJson(r)["error"].get<std::string>().starts_with("invalid ")) << r.body;
  }
  EXPECT_EQ(Api("GET", "/runs/5b0f0f0e-1111-4222-8333-444455556666").body, ApiError("Not found"));
  EXPECT_EQ(Api("GET", "/runs/not-a-uuid").status, 404);
}

}  // namespace
}  // namespace quelta::e2e
