/*
 * Runs condition scripts through evalCondition and checks which results hold, which errors come
 * back and what a script leaves behind. Each test owns one RunState, and each Eval call builds a
 * new context over it. State passes from one evaluation to the next only through the stores, the
 * envelopes and the debug lines, so the order of calls within a test matters.
 */
#include "pkg/engine2/vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/data/constructors.h"

namespace quelta::engine2 {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

struct RunState {
  store::Store meta = store::NewStore("meta");
  store::Store vars = store::NewStore("vars");
  store::Store data = store::NewStore("data");
  store::Store web = store::NewStore("uidata");
  store::Store brand = store::NewStore("brand");
  utils::SharedMutex lock;
  std::vector<data::Envelope> outputs;
  std::shared_ptr<data::Envelope> input;
  std::vector<std::string> debug;

  // Takes the pointers anew on each call, so outputs may grow and input may be replaced or reset
  // between calls.
  Result<bool> Eval(const std::string& mode, const std::string& code) {
    ConditionContext ctx{{&meta, &vars, &data, &web, &brand}, &lock, mode,
                         outputs.empty() ? nullptr : &outputs.front(), input.get(),
                         [this](std::string_view line) { debug.emplace_back(line); }};
    return evalCondition(ctx, code);
  }
};

data::Envelope Env(const char* json) { return data::FromJsonBytes(data::kOriginFlow, json).value(); }

TEST(Condition, OnlyBooleanTrueHolds) {
  RunState r;
  EXPECT_TRUE(r.Eval("task", "1 === 1").value());
  // None of these completes with boolean true: 1 and 'true' are not converted, a var statement
  // yields no value, and a promise is an object whatever it resolves to.
  for (std::string code : {"1", "'true'", "({ok: true})", "undefined", "null", "false", "var x = true;",
                           "Promise.resolve(true)", "(async () => { await null; $data.ran = true; return true })()"}) {
    EXPECT_FALSE(r.Eval("task", code).value()) << code;
  }
  EXPECT_EQ(r.data.Get("ran"), Json(true));  // a promise's jobs run all the same
}

TEST(Condition, Errors) {
  RunState r;
  auto start = std::chrono::steady_clock::now();
  auto loop = r.Eval("task", "try { for (;;) {} } finally { true }");
  // 900 ms sits a little under the one-second limit to leave room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "condition evaluation error, execution time limit exceeded");
  // An interruption returns before the debug line is written, so the list checked at the end holds
  // just the two later errors.
  EXPECT_TRUE(r.debug.empty());

  auto thrown = r.Eval("task", "throw new Error('nope')");
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().message, StartsWith("Error: nope"));
  // In web flows $in is not defined at all.
  auto web = r.Eval("web", "$in.x");
  ASSERT_FALSE(web);
  EXPECT_THAT(web.error().message, StartsWith("ReferenceError: $in is not defined"));
  EXPECT_THAT(r.debug, ElementsAre("condition evaluation error: " + thrown.error().message,
                                   "condition evaluation error: " + web.error().message));
}

TEST(Condition, BindsTheRunsOwnStores) {
  RunState r;
  (void)r.vars.Set("limit", 3.0);
  (void)r.brand.Set("color", "red");
  // The brand store is filled, but getVm does not bind it, so $brand shows as an empty object.
  EXPECT_TRUE(r.Eval("task", "$data.seen = true; delete $web.gone; $vars.limit === 3 && "
                             "JSON.stringify($brand) === '{}'")
                  .value());
  EXPECT_EQ(r.data.Get("seen"), Json(true));  // the run's store itself, for later levels
}

TEST(Condition, LastIsTheFirstOutput) {
  RunState r;
  EXPECT_TRUE(r.Eval("task", "JSON.stringify($last) === '{}'").value());
  r.outputs.push_back(Env(R"({"ok": true})"));
  r.outputs.push_back(Env(R"({"ok": false})"));
  // The second output says false, so this holds only if the first one is bound.
  EXPECT_TRUE(r.Eval("task", "$last.ok === true").value());
  EXPECT_TRUE(r.Eval("web", "$last.ok === true").value());
  EXPECT_TRUE(r.Eval("graph", "JSON.stringify($last) === '{}'").value());  // the empty default
  // In-place changes reach the output's data.
  EXPECT_FALSE(r.Eval("task", "$last.extra = 1; false").value());
  // Changes are put back before the result is looked at, so a false condition keeps them too.
  EXPECT_EQ(r.outputs.front().GetData(), Json::parse(R"({"ok": true, "extra": 1})"));
}

TEST(Condition, InputOfTaskFlows) {
  RunState r;
  r.input = std::make_shared<data::Envelope>(Env(R"({"user": "ann"})"));
  // 15 is the length of the text as given, including the space after the colon; compact text would
  // have 14.
  EXPECT_TRUE(r.Eval("task", "$in.user === 'ann' && $inmeta.origin === 'flow' && $inmeta.data_size_bytes === 15")
                  .value());
  EXPECT_TRUE(r.Eval("task", "$in.seen = 1; true").value());
  EXPECT_EQ(r.input->GetData(), Json::parse(R"({"user": "ann", "seen": 1})"));
  EXPECT_TRUE(r.Eval("graph", "typeof $in === 'undefined' && typeof $inmeta === 'undefined'").value());
  // A format other than JSON takes the same branch as a missing input: both names are bound to
  // null.
  r.input->Format = "none";
  EXPECT_TRUE(r.Eval("task", "$in === null && $inmeta === null").value());
  r.input.reset();
  EXPECT_TRUE(r.Eval("task", "$in === null").value());
}

}  // namespace
}  // namespace quelta::engine2
