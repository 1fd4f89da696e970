// Promise jobs run after the script body, inside the evaluation's limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/jsvm/jsvm.h"

namespace quelta::jsvm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs short scripts and checks that one Run call covers the script body and the promise jobs
// queued behind it, so a test can read the outcome as soon as Run returns. Tests that need to see
// what a script wrote bind a map as $data first and compare it afterwards. All instances here are
// made on the test's own thread, so they share one context and one job queue, though each has its
// own global.
std::shared_ptr<ValueMap> EmptyMap() { return std::make_shared<ValueMap>(); }

// Each settles a promise: every one of them stopped the process while the
// context had no queue for promise jobs. The script leaves its answer in $data.
TEST(Promises, JobsRunAfterTheBodyAndTheirResultsCount) {
  struct Case {
    const char* code;
    Json data;
  };
  // Promise.any passes over the rejection and gives 3, and Promise.race gives 4 because its first
  // promise never settles. In the last case the handler is attached before the body ends, so the
  // rejection counts as handled.
  for (const Case& c : std::vector<Case>{
           {"Promise.resolve(1).then(v => { $data.v = v + 1 })", Json::parse(R"({"v":2})")},
           {"(async () => { const v = await 20; $data.v = v + 1 })()", Json::parse(R"({"v":21})")},
           {"(async () => { async function* g() { yield 1; yield 2 } let n = 0;"
            " for await (const v of g()) n += v; $data.v = n })()",
            Json::parse(R"({"v":3})")},
           {"(async () => { const it = (async function* () { yield 'a' })(); $data.v = (await it.next()).value })()",
            Json::parse(R"({"v":"a"})")},
           {"Promise.all([1, Promise.resolve(2)]).then(a => { $data.all = a });"
            "Promise.any([Promise.reject(1), Promise.resolve(3)]).then(v => { $data.any = v });"
            "Promise.allSettled([Promise.reject(new Error('x'))]).then(r => { $data.settled = r[0].status });"
            "Promise.race([new Promise(() => {}), 4]).then(v => { $data.race = v })",
            Json::parse(R"({"all":[1,2],"any":3,"settled":"rejected","race":4})")},
           {"Promise.reject(new Error('handled')).catch(e => { $data.caught = e.message })",
            Json::parse(R"({"caught":"handled"})")},
           {"const p = Promise.reject(1); p.catch(() => {}); $data.late = true", Json::parse(R"({"late":true})")},
       }) {
    Vm vm = std::move(*GetVm());
    auto data = EmptyMap();
    ASSERT_TRUE(vm.BindMap("$data", data));
    auto run = vm.Run(c.code, kScriptTimeLimit);
    ASSERT_TRUE(run) << c.code << ": " << run.error().Message;
    EXPECT_EQ(Json(*data), c.data) << c.code;
  }
}

TEST(Promises, AnUnhandledRejectionFailsLikeAnUncaughtException) {
  // The rejection's reason becomes the pending exception, so even a plain string is reported as if
  // thrown.
  for (auto [code, text] : std::vector<std::pair<const char*, const char*>>{
           {"Promise.reject(new Error('boom'))", "Error: boom"},
           {"(async () => { await null; throw new TypeError('late') })()", "TypeError: late"},
           {"Promise.resolve().then(() => { null.x })", "TypeError: null has no properties"},
           {"Promise.reject('plain')", "plain"},
       }) {
    Vm vm = std::move(*GetVm());
    auto run = vm.Run(code, kScriptTimeLimit);
    ASSERT_FALSE(run) << code;
    EXPECT_FALSE(run.error().Interrupted) << code;
    // A substring match, since the message may end with the script position.
    EXPECT_THAT(run.error().Message, HasSubstr(text)) << code;
  }
}

TEST(Promises, JobsStillQueuedAtTheTimeLimitEndTheEvaluation) {
  // The first and third keep refilling the queue with short jobs, while the second never leaves
  // one job, so the limit must hold both between jobs and inside one.
  for (const char* code : {"(function loop() { Promise.resolve().then(loop) })()",
                           "Promise.resolve().then(() => { for (;;) {} })",
                           "(async () => { for (;;) await null })()"}) {
    Vm vm = std::move(*GetVm());
    auto start = std::chrono::steady_clock::now();
    auto run = vm.Run(code, 300ms);
    ASSERT_FALSE(run) << code;
    EXPECT_TRUE(run.error().Interrupted) << code << ": " << run.error().Message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << code;
  }
  // Nothing of those jobs runs in the next evaluation.
  Vm next = std::move(*GetVm());
  // Run empties the thread's shared queue before and after each script; this also shows that jobs
  // still work after an interruption.
  auto data = EmptyMap();
  ASSERT_TRUE(next.BindMap("$data", data));
  ASSERT_TRUE(next.Run("Promise.resolve().then(() => { $data.n = 1 })", kScriptTimeLimit));
  EXPECT_EQ(Json(*data), Json::parse(R"({"n":1})"));
}

TEST(Promises, APromiseIsNotATrueCompletion) {
  Vm vm = std::move(*GetVm());
  ASSERT_TRUE(vm.Run("Promise.resolve(true)", kScriptTimeLimit));
  // The completion value is the promise object itself, and only a boolean true counts, not a
  // truthy object.
  EXPECT_FALSE(vm.CompletionIsTrue());
  ASSERT_TRUE(vm.Run("(async () => true)()", kScriptTimeLimit));
  EXPECT_FALSE(vm.CompletionIsTrue());
}

}  // namespace
}  // namespace quelta::jsvm
