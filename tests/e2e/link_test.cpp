// Links against the real program: the page, the step exchange through POST "/l/:key"
// (init, first step, next, back), and create/read/update/delete with the cache refresh
// on a key change.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// Fixture around two active flows, one web and one task, that the tests of this suite share. Links
// are not removed between tests, so each test uses keys of its own.
class Links : public E2eTest {
 protected:
  // Runs once, before the first test. Without a database it returns early and both ids stay empty.
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    web_ = CreateActiveFlow(WebFlow("k-web"));
    task_ = CreateActiveFlow(TaskFlow("k-task", Json::array({JsNode("n1", "$out = 1;", "l1", 1)})));
  }

  // Gives the id of the new link, or "" when the answer holds none. A failed creation is recorded
  // but does not stop the calling test.
  static std::string MakeLink(const std::string& key, const std::string& flow) {
    HttpResponse r = Api("POST", "/links", Json{{"key", key}, {"flow_id", flow}});
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = BodyJson(r);
    return j.is_object() && j.contains("id") ? j["id"].get<std::string>() : "";
  }

  // One step request as the web-flow client sends it.
  static HttpResponse Step(const std::string& key, Json body, const std::string& query = "") {
    // Filled in only when the caller sent none, so a test can supply its own context. The body is
    // taken by value and the caller's object stays unchanged.
    if (!body.contains("http_context"))
      body["http_context"] = {{"url", "http://page/l/" + key}, {"ts_local", "2026-01-02 03:04:05"}};
    return Inbound("POST", "/l/" + key + query, {{"Content-Type", "application/json"}}, body.dump());
  }

  static inline std::string web_, task_;
};

TEST_F(Links, StepExchangeInitNextBack) {
  MakeLink("k-page", web_);
  // The page itself is the same for every key.
  HttpResponse page = Inbound("GET", "/l/k-page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html");

  // init: the page configuration and a new session identifier.
  HttpResponse init = Step("k-page", {{"init", true}});
  ASSERT_EQ(init.status, 200) << init.body;
  Json j = BodyJson(init);
  EXPECT_EQ(j["c"]["title"], "E2E page") << j;
  const std::string si = j.value("si", "");
  // The session identifier goes back with each later step; it ties the separate requests of this
  // test into one visit.
  EXPECT_EQ(si.size(), 32u) << j;
  EXPECT_TRUE(j.contains("progress_enabled") && j.contains("progress_value")) << j;
  // The contains check is needed: indexing a missing key on a non-const object inserts null, and
  // is_null would then pass.
  EXPECT_TRUE(j.contains("blocks") && j["blocks"].is_null()) << j;  // no step is served yet

  // The first step: the "ask" page with its input and the brand of its init handler.
  HttpResponse first = Step("k-page", {{"si", si}});
  // A request with the session but no step_id asks for the first step.
  ASSERT_EQ(first.status, 200) << first.body;
  j = BodyJson(first);
  EXPECT_EQ(j["step_id"], "ask") << j;
  EXPECT_EQ(j["next"], true) << j;
  EXPECT_EQ(j["next_label"], "Continue");
  EXPECT_EQ(j["brn"]["name"], "Acme") << j;
  ASSERT_EQ(j["blocks"].size(), 1u);
  EXPECT_EQ(j["blocks"][0]["key"], "name");

  // next with the visitor's value: the "done" page greets with it.
  HttpResponse next = Step("k-page", {{"si", si}, {"step_id", "ask"}, {"next", true}, {"ctx", {{"name", "Bob"}}}});
  // The request names the step being left, "ask", and carries the visitor's input in ctx; the
  // answer describes the step reached.
  ASSERT_EQ(next.status, 200) << next.body;
  j = BodyJson(next);
  EXPECT_EQ(j["step_id"], "done") << j;
  EXPECT_EQ(j["back"], true) << j;
  EXPECT_EQ(j["back_label"], "Edit");
  ASSERT_EQ(j["blocks"].size(), 1u) << j;
  EXPECT_NE(j["blocks"][0]["markdown"].get<std::string>().find("Bob"), std::string::npos) << j;

  // back: the "ask" page again.
  HttpResponse back = Step("k-page", {{"si", si}, {"step_id", "done"}, {"back", true}, {"ctx", j.value("ctx", Json::object())}});
  // The ctx of the "done" answer is handed back with the request, or an empty object if that
  // answer had none.
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(BodyJson(back)["step_id"], "ask") << back.body;

  // The admin listener serves the same exchange.
  HttpResponse admin = Admin("POST", "/l/k-page", {{"Content-Type", "application/json"}}, R"({"init":true})");
  // This init starts afresh and sends no http_context, which is accepted as well.
  EXPECT_EQ(admin.status, 200) << admin.body;
}

TEST_F(Links, StepFailures) {
  MakeLink("k-fail", web_);
  // Created but not activated. A link to it can still be made, yet its steps get the same answer
  // as an unknown key.
  const std::string inactive = CreateFlow(WebFlow("k-inactive"));
  MakeLink("k-inactive", inactive);
  EXPECT_EQ(Step("k-none", {{"init", true}}).body, ApiError("Not found"));
  HttpResponse not_active = Step("k-inactive", {{"init", true}});
  EXPECT_EQ(not_active.status, 404);
  EXPECT_EQ(not_active.body, ApiError("Not found"));

  // The body is the one accepted elsewhere as init; what is missing here is the content type.
  HttpResponse no_type = Inbound("POST", "/l/k-fail", {}, R"({"init":true})");
  EXPECT_EQ(no_type.status, 400);
  EXPECT_EQ(no_type.body, ApiError("Invalid input data"));
  HttpResponse broken = Inbound("POST", "/l/k-fail", {{"Content-Type", "application/json"}}, "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, ApiError("Invalid input data"));

  // Deeply nested XML, disguised by quotes in names, is refused on both listeners.
  std::string disguised = "<a'>";
  // A scan that takes an apostrophe for the start of a quoted value would skip everything from
  // `<a'>` to `<c'>` and see none of the 100000 open elements in between.
  for (int i = 0; i < 100000; ++i) disguised += "<b>";
  disguised += "<c'>x";
  // Calls through a function pointer get no default arguments, so all four are written out.
  for (auto* send : {&Inbound, &Admin}) {
    HttpResponse deep = (*send)("POST", "/l/k-fail", {{"Content-Type", "application/xml"}}, disguised);
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, ApiError("Invalid input data"));
  }
  // An ordinary request afterwards shows that the server survived the deep input.
  EXPECT_EQ(Step("k-fail", {{"init", true}}).status, 200);
}

TEST_F(Links, CreateRefusals) {
  MakeLink("k-taken", web_);
  // Each case has one thing wrong: the second and third use a free key, so that the flow alone is
  // the reason for the refusal.
  struct Case {
    std::string name;
    Json body;
    std::string want_body;
  } cases[] = {
      {"key taken", {{"key", "k-taken"}, {"flow_id", web_}}, ApiError("A link with this key already exists")},
      {"task flow", {{"key", "k-c1"}, {"flow_id", task_}}, ApiError("links only support web flows")},
      {"no such flow", {{"key", "k-c2"}, {"flow_id", "5b0f0f0e-1111-4222-8333-444455556666"}},
       ApiError("Flow not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Api("POST", "/links", c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, c.want_body);
  }
  // Sent with just the Authorization header and an empty object. The answer is 503, unlike the 422
  // of the cases above.
  HttpResponse unreadable = Admin("POST", "/api/admin/links", {{"Authorization", "Bearer " + Token()}}, "{}");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, ApiError("Unprocessable Entity"));
}

TEST_F(Links, CrudWithSummariesAndCacheRefresh) {
  // "b" is created before "a", so the order of the list below shows sorting by key and not by
  // creation.
  HttpResponse created = Api("POST", "/links", Json{{"key", "k-crud-b"}, {"flow_id", web_}});
  ASSERT_EQ(created.status, 201) << created.body;
  Json link = BodyJson(created);
  const std::string id = link["id"];
  EXPECT_EQ(link["key"], "k-crud-b");
  EXPECT_EQ(link["flow_id"], web_);
  EXPECT_FALSE(link["created_at"].get<std::string>().empty());
  EXPECT_EQ(link["flow"]["name"], "k-web");  // writes answer the detail summary too
  MakeLink("k-crud-a", web_);

  std::vector<Json> mine;
  // Other tests of the suite leave links behind, hence the filter on this test's key prefix.
  for (const auto& l : BodyJson(Api("GET", "/links")))
    if (l["key"].get<std::string>().starts_with("k-crud-")) mine.push_back(l);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["key"], "k-crud-a");
  EXPECT_EQ(mine[1]["key"], "k-crud-b");
  EXPECT_EQ(mine[1]["flow"]["name"], "k-web");
  EXPECT_EQ(mine[1]["flow"]["mode"], "web");
  EXPECT_EQ(mine[1]["flow"]["active"], true);
  EXPECT_EQ(mine[1]["flow"]["revision"], 1);
  EXPECT_TRUE(mine[1]["flow"]["definition"].is_null());

  Json detail = BodyJson(Api("GET", "/links/" + id));
  EXPECT_EQ(detail["flow"]["name"], "k-web");
  // The summary differs by route: the list gave revision 1 for this same flow, the single link
  // gives 0.
  EXPECT_EQ(detail["flow"]["revision"], 0);
  EXPECT_EQ(Api("GET", "/links/5b0f0f0e-1111-4222-8333-444455556666").body, ApiError("Not found"));

  // Served under its key, then renamed: the old key is gone at once, the new one serves.
  EXPECT_EQ(Step("k-crud-b", {{"init", true}}).status, 200);
  // The old key was served just before on purpose. Without that request, a "Not found" after the
  // rename would say nothing about an entry cached under the old key.
  HttpResponse renamed = Api("PATCH", "/links/" + id, Json{{"id", id}, {"key", "k-crud-c"}, {"flow_id", web_}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(BodyJson(renamed)["key"], "k-crud-c");
  EXPECT_EQ(Step("k-crud-b", {{"init", true}}).body, ApiError("Not found"));
  EXPECT_EQ(Step("k-crud-c", {{"init", true}}).status, 200);

  // An empty key keeps the stored one; a task flow is accepted and then serves nothing.
  HttpResponse keep = Api("PATCH", "/links/" + id, Json{{"id", id}, {"key", ""}, {"flow_id", task_}});
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(BodyJson(keep)["key"], "k-crud-c");
  EXPECT_EQ(BodyJson(keep)["flow"]["name"], "k-task");
  // Creating a link to a task flow is refused, but changing an existing link to one is allowed;
  // the step request then finds nothing to serve.
  EXPECT_EQ(Step("k-crud-c", {{"init", true}}).body, ApiError("Not found"));

  // The second case sends the link's own key without an id in the body and is refused as a
  // duplicate. The id in the path is not enough: the one in the body is what exempts a link from
  // clashing with itself.
  struct Case {
    std::string name;
    Json body;
    long want_status;
    std::string want_prefix;
  } cases[] = {
      {"key of another", {{"id", id}, {"key", "k-crud-a"}, {"flow_id", web_}}, 422,
       ApiError("A link with this key already exists")},
      {"no id keeps own key", {{"key", "k-crud-c"}, {"flow_id", web_}}, 422,
       ApiError("A link with this key already exists")},
      {"no such flow", {{"id", id}, {"key", "k-crud-c"}, {"flow_id", "5b0f0f0e-1111-4222-8333-444455556666"}}, 422,
       ApiError("Flow not found")},
      {"unreadable", "text", 422, ApiError("Invalid input")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Api("PATCH", "/links/" + id, c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_TRUE(r.body.starts_with(c.want_prefix)) << r.body;
  }
  // The body has no flow_id either, yet the answer is about the unknown link.
  EXPECT_EQ(Api("PATCH", "/links/5b0f0f0e-1111-4222-8333-444455556666", Json{{"key", "x"}}).body, ApiError("Not found"));

  // The flow cannot go while a link points to it.
  HttpResponse blocked = Api("DELETE", "/flow/" + web_);
  // The link `id` points to the task flow by now, so it does not hold this one; "k-crud-a" is
  // among those that still do. The refusal also keeps web_ usable for other tests.
  EXPECT_EQ(blocked.status, 404);
  EXPECT_EQ(blocked.body, ApiError("Delete failed, remove link associations first"));

  HttpResponse deleted = Api("DELETE", "/links/" + id);
  EXPECT_EQ(deleted.status, 200);
  // The body is a JSON null, not an empty one.
  EXPECT_EQ(deleted.body, "null");
  HttpResponse again = Api("DELETE", "/links/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, ApiError("Not found"));
}

}  // namespace
}  // namespace quelta::e2e
