// Scripts that settle promises against the real program: a webhook whose flow
// awaits answers what its promise jobs set, and the server goes on serving.

#include <atomic>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// A script that sets its output from promise jobs is put behind a webhook and called once, then
// from eight threads, then once more, so a job left unrun or an answer given to the wrong caller
// shows as a wrong body.
class Scripts : public E2eTest {};

TEST_F(Scripts, AWebhookWhoseFlowAwaitsAnswersAndTheServerGoesOn) {
  // `$out` is assigned after two awaits, so the answer is right only if the pending jobs run
  // before the output is read. The first promise is one nothing waits for.
  const std::string flow = CreateActiveFlow(TaskFlow(
      "s-promises", Json::array({JsNode("n1",
                                        "Promise.resolve(1).then(v => v);"
                                        "(async () => { const v = await Promise.resolve($in.body.n);"
                                        " $out = {v: v + 1, all: await Promise.all([1, 2])} })();",
                                        "l1", 1)})));
  HttpResponse hook = Api("POST", "/webhooks", Json{{"key", "s-promises"}, {"flow_id", flow}, {"output", "flow"}});
  ASSERT_EQ(hook.status, 201) << hook.body;

  HttpResponse first = Inbound("POST", "/w/s-promises", {{"Content-Type", "application/json"}}, R"({"n":1})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"all":[1,2],"v":2})");

  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([t, &right] {
      for (int i = 0; i < 5; ++i) {
        // Thread t sends 10t to 10t + 4, so no two of the 40 calls share a number and another
        // call's answer fails the `n + 1` check.
        const int n = t * 10 + i;
        HttpResponse r = Inbound("POST", "/w/s-promises", {{"Content-Type", "application/json"}},
                                 "{\"n\":" + std::to_string(n) + "}");
        if (r.status == 200 && BodyJson(r)["v"] == n + 1) ++right;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), 40);
  // Both ports still serve.
  EXPECT_EQ(Api("GET", "/webhooks").status, 200);
  EXPECT_EQ(Inbound("POST", "/w/s-promises", {{"Content-Type", "application/json"}}, R"({"n":5})").body,
            R"({"all":[1,2],"v":6})");
}

}  // namespace
}  // namespace quelta::e2e
