// Publishing a saved revision of an active flow: one activation request switches
// its webhooks to the new revision, without any request in between answering
// otherwise, while runs under way finish on the revision they started with.

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

class Publish : public E2eTest {
 protected:
  // A task flow answering {"v": version}, after spinning `spinMs` milliseconds.
  static Json Versioned(const std::string& name, int version, int spinMs = 0) {
    const std::string code = "const end = Date.now() + " + std::to_string(spinMs) +
                             "; while (Date.now() < end) {} $out = {v: " + std::to_string(version) + "};";
    return TaskFlow(name, Json::array({JsNode("n1", code, "l1", 1)}));
  }
  // Saves version `version` of flow `id` and publishes it: the activation answer.
  static HttpResponse SaveAndPublish(const std::string& id, const std::string& name, int version, int spinMs = 0) {
    Json def = BodyJson(Api("GET", "/flow/" + id))["definition"];
    def["nodes"] = Versioned(name, version, spinMs)["nodes"];
    HttpResponse saved = Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", name}, {"definition", def}});
    EXPECT_EQ(saved.status, 200) << saved.body;
    return Api("GET", "/flow/activate/" + id);
  }
  static void Hook(const std::string& key, const std::string& flow) {
    HttpResponse r = Api("POST", "/webhooks", Json{{"key", key}, {"flow_id", flow}, {"output", "flow"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
};

TEST_F(Publish, ANewerRevisionIsPublishedWhileARunFinishesOnItsOwn) {
  const std::string id = CreateActiveFlow(Versioned("p-during-run", 1, 700));
  Hook("p-during-run", id);

  // A slow run of revision 1 is under way while revision 2 is published.
  HttpResponse slow;
  std::thread caller([&] { slow = Inbound("GET", "/w/p-during-run"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpResponse published = SaveAndPublish(id, "p-during-run", 2);
  caller.join();
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(BodyJson(published)["active"], true);
  EXPECT_EQ(BodyJson(published)["revision"], 2);
  EXPECT_EQ(BodyJson(published)["active_revision"], 2);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"v":1})");
  EXPECT_EQ(Inbound("GET", "/w/p-during-run").body, R"({"v":2})");

  // The active row changed in place and both revisions are archived once.
  EXPECT_EQ(Sql("SELECT revision FROM flow_active WHERE flow_id = $1", {id})[0][0].as<int>(), 2);
  auto archive = Sql("SELECT revision FROM flow_archive WHERE flow_id = $1 ORDER BY revision", {id});
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive[1][0].as<int>(), 2);

  // Nothing newer saved: the activation is refused as before.
  EXPECT_EQ(Api("GET", "/flow/activate/" + id).body, ApiError("Already active"));
  // A save that leaves the definition as it was raises no revision: still refused.
  Json def = BodyJson(Api("GET", "/flow/" + id))["definition"];
  ASSERT_EQ(Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", "p-during-run"}, {"definition", def}}).status, 200);
  EXPECT_EQ(Api("GET", "/flow/activate/" + id).body, ApiError("Already active"));
}

TEST_F(Publish, WebhooksSwitchUnderLoadWithoutAnotherAnswer) {
  const std::string id = CreateActiveFlow(Versioned("p-under-load", 1));
  Hook("p-under-load", id);

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::mutex mu;
  // Any answer but 200 with the version published when the request started or a later
  // one (at most the one being published when it ended: its commit may come before the
  // activation answer).
  std::vector<std::string> wrong;
  std::atomic<int> published{1};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        const int before = published.load();
        HttpResponse r = Inbound("GET", "/w/p-under-load");
        const int after = published.load();
        ++answers;
        Json body = r.status == 200 ? BodyJson(r) : Json();
        const bool ok = r.status == 200 && body.is_object() && body["v"].is_number_integer() &&
                        body["v"].get<int>() >= before && body["v"].get<int>() <= after + 1;
        if (!ok) {
          std::lock_guard g(mu);
          wrong.push_back(std::to_string(r.status) + " " + r.body + " (published " + std::to_string(before) + " to " +
                          std::to_string(after) + ")");
        }
      }
    });
  }
  for (int version = 2; version <= 11; ++version) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HttpResponse p = SaveAndPublish(id, "p-under-load", version);
    EXPECT_EQ(p.status, 200) << p.body;
    published = version;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(answers.load(), 100);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  // Once published, no cache holds the old revision back.
  EXPECT_EQ(Inbound("GET", "/w/p-under-load").body, R"({"v":11})");
}

}  // namespace
}  // namespace quelta::e2e
