// The editor's test runs in the three modes, with their traces, against the real program.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// Posts definitions with input data to the run route and checks the report that comes back. Run
// sends the request and ExpectNineKeys checks the shape shared by finished and failed runs; each
// test then looks at the parts its mode fills in. A run that completes answers 200 and one that
// fails while executing answers 400 with the same nine keys, while a definition that does not
// validate is refused with 422 before it runs.
class FlowTestRuns : public E2eTest {
 protected:
  static HttpResponse Run(const std::string& mode, Json definition, Json data) {
    // Fills in a fixed id only where the test gave none. The definition is taken by value, so the
    // caller's copy stays as it was.
    if (!definition.contains("id")) definition["id"] = "44444444-4444-4444-8444-444444444444";
    return Api("POST", "/flow/run/" + mode, Json{{"definition", std::move(definition)}, {"data", std::move(data)}});
  }
  static void ExpectNineKeys(const Json& j) {
    // The size check together with the nine names below also rules out any extra key.
    EXPECT_EQ(j.size(), 9u) << j;
    for (const char* k : {"error", "input", "trace", "output", "stats", "definition", "status", "status_message",
                          "status_http"})
      EXPECT_TRUE(j.contains(k)) << k;
  }
};

TEST_F(FlowTestRuns, TaskRunAnswersOutputTraceAndStatus) {
  Json def = TaskFlow("t-task", Json::array({JsNode("double", "$out = {x: $in.x * 2};", "l1", 1)}));
  HttpResponse r = Run("task", def, {{"x", 21}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = BodyJson(r);
  ExpectNineKeys(j);
  EXPECT_TRUE(j["error"].is_null());
  // The parentheses around Json{...} are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(j["output"]["data"], (Json{{"x", 42}})) << j["output"];
  EXPECT_EQ(j["input"]["data"], (Json{{"x", 21}})) << j["input"];
  EXPECT_EQ(j["definition"]["name"], "t-task");
  // Without a status node the status is "unknown", and the other two fields are empty strings, not
  // null.
  EXPECT_EQ(j["status"], "unknown");
  EXPECT_EQ(j["status_message"], "");
  EXPECT_EQ(j["status_http"], "");
  ASSERT_TRUE(j["trace"].is_array());
  ASSERT_FALSE(j["trace"].empty()) << j;
  bool saw_output = false;
  for (const auto& env : j["trace"]) {
    EXPECT_FALSE(env["meta"].value("is_sub_flow", false)) << env;
    // Looks for the result 21 * 2 = 42 in any entry, so the test does not depend on the order or
    // number of trace entries.
    if (env["data"] == Json{{"x", 42}}) saw_output = true;
  }
  EXPECT_TRUE(saw_output) << j["trace"];
  EXPECT_TRUE(j["stats"].is_object());
}

TEST_F(FlowTestRuns, GraphRunReportsTheStatusNode) {
  Json def = GraphFlow("t-graph",
                       Json::array({JsNode("js", "$out = {seen: $in.v};"), StatusNode("st", "ok", "404")}),
                       {{"js", "st"}});
  HttpResponse r = Run("graph", def, {{"v", "a"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = BodyJson(r);
  ExpectNineKeys(j);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["status_message"], "status ok");
  // The node's "404" is only reported: the run request itself answered 200. The output is still
  // what the JavaScript node produced, so the status node passes its data on.
  EXPECT_EQ(j["status_http"], "404");
  EXPECT_EQ(j["output"]["data"], (Json{{"seen", "a"}}));
}

TEST_F(FlowTestRuns, WebRunAnswersAStep) {
  HttpResponse r = Run("web", WebFlow("t-web"), {{"http_context", Json::object()}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = BodyJson(r);
  ExpectNineKeys(j);
  EXPECT_TRUE(j["error"].is_null()) << j["error"];
  Json out = j["output"]["data"];
  EXPECT_EQ(out["step_id"], "ask") << out;
  EXPECT_EQ(out["next_label"], "Continue") << out;
  EXPECT_EQ(out["blocks"][0]["key"], "name") << out;
}

TEST_F(FlowTestRuns, FailuresAndRefusals) {
  // A run that fails answers 400 with all nine keys, the run's error and the status
  // the engine put into the meta store.
  Json failing = TaskFlow("t-fail", Json::array({StatusNode("bad", "ok", "${in:code}", "l1", 1)}));
  // The node's HTTP status is a placeholder filled from the input, so the definition validates and
  // the run fails only once "301" is put in. That is what separates this 400 from the 422 below.
  HttpResponse failed = Run("task", failing, {{"code", "301"}});
  EXPECT_EQ(failed.status, 400) << failed.body;
  Json j = BodyJson(failed);
  ExpectNineKeys(j);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("Execution error: ")) << j["error"];
  EXPECT_NE(j["error"].get<std::string>().find("3XX"), std::string::npos) << j["error"];
  EXPECT_EQ(j["status"], "error") << j;

  Json invalid = TaskFlow("t-invalid", Json::array({{{"id", "x"}, {"type", "no-such-type"}, {"version", "0"},
                                                     {"stack_level_id", "l1"}, {"stack_level_pos", 1}}}));
  HttpResponse refused = Run("task", invalid, nullptr);
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"validation issue: )")) << refused.body;

  HttpResponse unreadable =
      Admin("POST", "/api/admin/flow/run/task", {{"Authorization", "Bearer " + Token()}}, "{\"definition\":{}}");
  // A failed run answers 400 as well; here the body is a bare JSON string and not the report
  // object.
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body, R"("Unprocessable Entity")");
}

TEST_F(FlowTestRuns, SubflowsUseSavedDefinitionsAndAreMarkedInTheDeepTrace) {
  // The called flow is saved but not active: a test run resolves it all the same.
  const std::string callee = CreateFlow(TaskFlow("t-callee", Json::array({JsNode("inner", "$out = {inner: $in.n + 1};", "l1", 1)})));
  Json sub = SubflowNode("call", callee, "l1", 1);
  // Asks for the called flow's own trace entries, which the loop below counts.
  sub["config"]["deep_trace"] = true;
  HttpResponse r = Run("task", TaskFlow("t-caller", Json::array({sub})), {{"n", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = BodyJson(r);
  EXPECT_EQ(j["output"]["data"], (Json{{"inner", 2}})) << j["output"];
  // Both counts must end above zero: the called flow's entries are added to the caller's and do
  // not replace them.
  int sub_entries = 0, own_entries = 0;
  for (const auto& env : j["trace"]) {
    if (env["meta"].value("is_sub_flow", false)) {
      ++sub_entries;
      EXPECT_EQ(env["meta"].value("flow_id", ""), callee) << env;
    } else {
      ++own_entries;
    }
  }
  EXPECT_GT(sub_entries, 0) << j["trace"];
  EXPECT_GT(own_entries, 0) << j["trace"];
}

}  // namespace
}  // namespace quelta::e2e
