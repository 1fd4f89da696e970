// Page requests of web flows: routing, handler chains, required blocks, the
// answer's parts and sessions kept in the (in-memory) key-value store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/memory_facilities.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/engine2/test_nodes.h"

namespace quelta::engine2 {
namespace {

using namespace engine2::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "test_clear": empties the run's data store, then acts as test_action.
class ClearNode : public ActionNode {
 public:
  ClearNode() : ActionNode("test_clear", true, true, true, false) {}
  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override {
    // Clearing comes first so that whatever the base class's actions write survives, and because
    // ctx is moved away on the next line.
    ctx.EngineCtx.StoreData->Clear();
    return ActionNode::RunWithContext(std::move(ctx));
  }
};

// Step "Ask" (a required name; Next stores it, moves on and never reaches the
// third handler) and step "Done" (Back returns; Next redirects, at once for a
// VIP). Branding comes from an init handler of "Ask".
constexpr const char* kShop = R"json({
  "id": "6f1c2a3e-8b4d-4f5a-9c6e-7d8f9a0b1c2d", "name": "shop", "mode": "web",
  "conf": {"web_title": "Shop", "web_theme": "dark"},
  "nodes": [
    {"id": "remember", "name": "remember", "type": "test_action", "version": "0",
     "config": {"actions": [{"set": "name", "value": "${web:name}"}, {"emit": "out", "data": {"kept": true}}]}},
    {"id": "never", "name": "never", "type": "test_action", "version": "0",
     "config": {"actions": [{"set": "never", "value": true}]}},
    {"id": "brand", "name": "brand", "type": "uibrand", "version": "0", "config": {"name": "ACME"}},
    {"id": "forget", "name": "forget", "type": "test_clear", "version": "0", "config": {}},
    {"id": "broken", "name": "broken", "type": "test_action", "version": "0",
     "config": {"actions": [{"fail": "out of stock"}]}}
  ],
  "steps": [
    {"id": "ask", "order": 5, "name": "Ask",
     "config": {"progress_on": true, "progress": 50, "next_label": "Continue"},
     "blocks": [
       {"id": "b1", "step_id": "ask", "type": "input-text", "key": "name", "required": true},
       {"id": "b2", "step_id": "ask", "type": "markdown", "markdown": "Hello ${data:name||stranger}"}],
     "handlers": [
       {"id": "i1", "mode": "init", "type": "node", "order": 1, "enabled": true, "node_id": "brand"},
       {"id": "n3", "mode": "next", "type": "node", "order": 3, "enabled": true, "node_id": "never"},
       {"id": "n2", "mode": "next", "type": "step", "order": 2, "enabled": true, "step_id": "done"},
       {"id": "n1", "mode": "next", "type": "node", "order": 1, "enabled": true, "node_id": "remember"}]},
    {"id": "done", "order": 1, "name": "Done",
     "config": {"back_label": "Edit"},
     "blocks": [{"id": "b3", "step_id": "done", "type": "markdown", "markdown": "Thanks ${data:name||nobody}"}],
     "handlers": [
       {"id": "k1", "mode": "back", "type": "step", "order": 1, "enabled": true, "step_id": "ask"},
       {"id": "x1", "mode": "next", "type": "redirect", "order": 1, "enabled": true,
        "condition": "$data.name === 'vip'", "redirect": "/vip", "immediate": true},
       {"id": "x2", "mode": "next", "type": "redirect", "order": 2, "enabled": true,
        "redirect": "https://example.com/bye"}]},
    {"id": "wipe", "order": 3, "name": "Wipe",
     "handlers": [{"id": "w1", "mode": "next", "type": "node", "order": 1, "enabled": true, "node_id": "forget"}]},
    {"id": "fail", "order": 4, "name": "Fail",
     "handlers": [
       {"id": "f1", "mode": "next", "type": "node", "order": 1, "enabled": true, "node_id": "broken"},
       {"id": "f2", "mode": "back", "type": "step", "order": 1, "enabled": true, "condition": "throw new Error('bad')",
        "step_id": "ask"},
       {"id": "f3", "mode": "init", "type": "flow", "order": 1, "enabled": false}]}
  ],
  "layout": {"rows": [{"id": "t", "pid": "", "order": 1, "direction": "row", "align": "start", "width": 100},
                      {"id": "c", "pid": "t", "order": 1, "direction": "col", "align": "start", "width": 100}],
             "elements": [{"id": "e", "rid": "c", "order": 1, "width": 100, "kind": "steps", "conf": null}]}
})json";

// Each request gets a new engine, while the host lives for the whole test. Data can therefore pass
// from one request to the next only through the host's key-value store, as with real pages.
class WebRunnerTest : public ::testing::Test {
 protected:
  TestNodeTypes types;
  // Makes "test_clear" known for the life of the fixture. It has to exist before SetFlow, because
  // the shop flow has a node of that type.
  registry::ScopedTestRegistration clear{[] { return std::make_shared<ClearNode>(); }};
  MemoryHost host;
  // A copy for each test, so a test may change steps or handlers before its requests without
  // affecting the others.
  flow::TFlow def;
  // Kept after the request so that tests can look at the stores, outputs and status of the latest
  // run. The next request replaces it.
  std::unique_ptr<E2> last;

  void SetUp() override {
    auto parsed = flow::FromJson(kShop);
    // The assertion must precede the dereference below, which is valid only for a successful
    // parse.
    ASSERT_TRUE(parsed) << parsed.error().message;
    def = *parsed;
  }

  // Runs one request; the answer's data, or the run's error text.
  Result<Json> request(const Json& in) {
    // The engine is set up in order: facilities, flow, input, run. An error at any of these stages
    // is returned the same way, so a test tells them apart by the message.
    last = Create("link", "live");
    last->SetFacilities(host.Facilities());
    if (auto ok = last->SetFlow(def, registry::Global()); !ok) return std::unexpected(ok.error());
    if (auto ok = last->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, in)); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ran = last->Run(); !ran) return std::unexpected(ran.error());
    return last->GetFlowOutput().GetData();
  }
  Json ok(const Json& in) {
    auto answer = request(in);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : Json();
  }
  std::string error(const Json& in) {
    auto answer = request(in);
    EXPECT_FALSE(answer);
    // An unexpected success yields an empty text, so the caller's comparison with a message fails
    // too.
    return answer ? "" : answer.error().message;
  }
  // Repeats the prefix and the "flow id/session identifier" key that the runner builds, and so
  // pins the storage format. Nullopt means that no record was written; a store error throws from
  // value().
  std::optional<Json> record(const std::string& si) {
    return host.StoreGet("__web", std::string(kFlowA) + "/" + si, true, false).value();
  }
};

TEST_F(WebRunnerTest, InitRequestGivesLayoutConfigurationAndANewSession) {
  // The page value is sent on purpose: it reaches the web store, yet the answer below must carry
  // no "ctx", because init requests skip the serving stage that fills it.
  Json a = ok({{"init", true}, {"ctx", {{"name", "x"}}}});
  const std::string si = a.value("si", "");
  EXPECT_TRUE(IsWebSessionIdentifier(si)) << si;
  // Exact equality also proves that the unset description and favicon are left out.
  EXPECT_EQ(a["c"], (Json{{"title", "Shop"}, {"theme", "dark"}}));
  EXPECT_EQ(a["l"]["elements"][0]["kind"], "steps");
  // Progress and blocks are written even when unset, unlike the omitted keys checked below.
  EXPECT_EQ(a["progress_enabled"], false);
  EXPECT_EQ(a["progress_value"], 0);
  EXPECT_TRUE(a["blocks"].is_null());
  for (const char* absent : {"ctx", "brn", "step_id", "next", "back"}) EXPECT_FALSE(a.contains(absent)) << absent;
  // A new session with no data leaves no record behind.
  EXPECT_FALSE(record(si));

  // The answer envelope: the run's only output, stamped as a web output.
  ASSERT_EQ(last->GetData().Outputs.size(), 1u);
  const auto& env = last->GetData().Outputs.front();
  EXPECT_EQ(env.Origin, data::kOriginFlow);
  EXPECT_TRUE(env.Meta.WebOutput);
  EXPECT_EQ(env.Meta.FlowId, kFlowA);
  EXPECT_GE(env.Meta.ExecTimeSec, 0);
}

TEST_F(WebRunnerTest, FirstPageShowsBrandingProgressAndSubstitutedMarkdown) {
  // An empty request has no step id, no direction and no session, so it takes every default.
  Json a = ok(Json::object());
  EXPECT_EQ(a["step_id"], "ask");  // first in the list, not the lowest order
  // Branding can only come from the init handler here, which shows that init handlers run on a
  // plain page view.
  EXPECT_EQ(a["brn"]["name"], "ACME");
  EXPECT_EQ(a["progress_enabled"], true);
  EXPECT_EQ(a["progress_value"], 50);
  EXPECT_EQ(a["next"], true);
  EXPECT_EQ(a["next_label"], "Continue");
  EXPECT_FALSE(a.contains("back"));
  ASSERT_EQ(a["blocks"].size(), 2u);
  // The data store is empty in a new session, so the expression falls back to the text after the
  // bars.
  EXPECT_EQ(a["blocks"][1]["markdown"], "Hello stranger");
  // The definition keeps its expression.
  EXPECT_EQ((*def.Steps)[0].Blocks->at(1).Markdown, "Hello ${data:name||stranger}");
}

TEST_F(WebRunnerTest, MissingRequiredValueKeepsTheStep) {
  // The four ways to miss a required text: key absent, empty string, null and a number. The last
  // shows that values are not converted to text.
  for (const Json& ctx : {Json::object(), Json{{"name", ""}}, Json{{"name", nullptr}}, Json{{"name", 7}}}) {
    Json a = ok({{"step_id", "ask"}, {"next", true}, {"ctx", ctx}});
    EXPECT_EQ(a["step_id"], "ask") << ctx;
    EXPECT_FALSE(last->GetStores().StoreData.Has("name")) << ctx;  // no next handler ran
    // The data store is empty and no entries were loaded, so the save is skipped altogether.
    EXPECT_FALSE(record(a["si"])) << ctx;                      // nothing to save
  }
}

TEST_F(WebRunnerTest, NextRunsTheChainInOrderAndCarriesTheSession) {
  // The definition lists the handlers as 3, 2, 1. Sorted, "remember" copies the name into the data
  // store, the step handler moves to "done" and ends the chain, and "never" is not reached.
  Json a = ok({{"step_id", "ask"}, {"next", true}, {"ctx", {{"name", "Ann"}}}});
  EXPECT_EQ(a["step_id"], "done");
  EXPECT_EQ(a["blocks"][0]["markdown"], "Thanks Ann");  // the node's store write reaches the page
  // This is the web store sent back to the page; the record checked below holds the data store.
  // They match only because "remember" copied the name.
  EXPECT_EQ(a["ctx"], (Json{{"name", "Ann"}}));
  EXPECT_EQ(a["back"], true);
  EXPECT_EQ(a["back_label"], "Edit");
  EXPECT_EQ(a["next"], true);
  EXPECT_FALSE(last->GetStores().StoreData.Has("never"));  // the step handler ended the chain
  const std::string si = a["si"];
  EXPECT_EQ(record(si), (Json{{"name", "Ann"}}));

  // A later request with the session identifier sees the data store again.
  Json b = ok({{"step_id", "done"}, {"si", si}});
  EXPECT_EQ(b["si"], si);
  EXPECT_EQ(b["blocks"][0]["markdown"], "Thanks Ann");

  // Back and Next together: only Back runs.
  Json c = ok({{"step_id", "done"}, {"back", true}, {"next", true}, {"si", si}});
  EXPECT_EQ(c["step_id"], "ask");
  // Had Next run on "done", its unconditional handler would have set a redirect.
  EXPECT_FALSE(c.contains("redirect"));
  EXPECT_EQ(c["blocks"][1]["markdown"], "Hello Ann");
}

TEST_F(WebRunnerTest, RedirectHandlersWithAndWithoutCondition) {
  // With no session the name is unset, so the condition of the first handler is false and the
  // second one redirects. Back stays because that redirect is not immediate.
  Json plain = ok({{"step_id", "done"}, {"next", true}});
  EXPECT_EQ(plain["redirect"], "https://example.com/bye");
  EXPECT_FALSE(plain.contains("immediate"));
  EXPECT_FALSE(plain.contains("next"));
  EXPECT_EQ(plain["back"], true);
  EXPECT_FALSE(plain.contains("next_label"));  // "Done" has no next label

  // The condition reads the data store loaded from the session.
  Json vip = ok({{"step_id", "ask"}, {"next", true}, {"ctx", {{"name", "vip"}}}});
  Json a = ok({{"step_id", "done"}, {"next", true}, {"si", vip["si"]}});
  EXPECT_EQ(a["redirect"], "/vip");
  EXPECT_EQ(a["immediate"], true);
  EXPECT_FALSE(a.contains("next"));
  EXPECT_FALSE(a.contains("back"));
  EXPECT_EQ(a["back_label"], "Edit");  // labels stay
}

TEST_F(WebRunnerTest, DisabledHandlersStillShowTheirButtonButDoNotRun) {
  // Index 1 is "Done". Both of its next handlers are disabled, so neither redirect can run while
  // the button remains.
  for (auto& h : *(*def.Steps)[1].Handlers) {
    if (h.Mode == "next") h.Enabled = false;
  }
  Json a = ok({{"step_id", "done"}, {"next", true}});
  EXPECT_EQ(a["step_id"], "done");
  EXPECT_EQ(a["next"], true);
  EXPECT_FALSE(a.contains("redirect"));
}

TEST_F(WebRunnerTest, OnlyIssuedSessionIdentifiersAreLoaded) {
  Json first = ok({{"step_id", "ask"}, {"next", true}, {"ctx", {{"name", "Ann"}}}});
  const std::string si = first["si"];
  std::string upper = si;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another flow's session under a guessed key, and non-issued forms.
  ASSERT_TRUE(host.StoreSet("__web", std::string(kFlowA) + "/abc", true, std::nullopt, R"({"name":"Eve"})", kFlowA));
  // Each form breaks one part of the rule: too short, upper-case letters, 33 characters, and the
  // right length with a letter that is not hexadecimal.
  for (const std::string& sent : {std::string("abc"), upper, si + "0", std::string(32, 'g')}) {
    Json a = ok({{"step_id", "done"}, {"si", sent}});
    // The request still succeeds, but under a newly issued identifier and with an empty data
    // store.
    EXPECT_NE(a["si"], sent) << sent;
    EXPECT_TRUE(IsWebSessionIdentifier(a["si"].get<std::string>())) << sent;
    EXPECT_EQ(a["blocks"][0]["markdown"], "Thanks nobody") << sent;
  }
  // An init request with the issued identifier loads it and writes nothing.
  host.ClearCache();
  Json init = ok({{"init", true}, {"si", si}});
  EXPECT_EQ(init["si"], si);
  // The loaded name is visible in the store even though the init answer itself does not show it.
  EXPECT_EQ(last->GetStores().StoreData.Get("name"), Json("Ann"));
}

TEST_F(WebRunnerTest, EmptiedDataStoreClearsTheSessionRecord) {
  Json first = ok({{"step_id", "ask"}, {"next", true}, {"ctx", {{"name", "Ann"}}}});
  const std::string si = first["si"];
  // The session loads one entry and "forget" then empties the store. The count of loaded entries
  // is what makes the runner save here despite having no data.
  ok({{"step_id", "wipe"}, {"next", true}, {"si", si}});
  // The record is overwritten with an empty object, not deleted, so this compares with an object
  // and not with nullopt.
  EXPECT_EQ(record(si), Json::object());
  Json after = ok({{"step_id", "done"}, {"si", si}});
  EXPECT_EQ(after["blocks"][0]["markdown"], "Thanks nobody");
}

TEST_F(WebRunnerTest, Failures) {
  EXPECT_EQ(error({{"step_id", "nowhere"}}), "routing failed: step not found");
  EXPECT_EQ(error({{"ctx", "not an object"}}), "invalid input: failed to unmarshal");
  // Flags must be real booleans: a string in place of one fails the decoding of the whole request.
  EXPECT_EQ(error({{"next", "yes"}}), "invalid input: failed to unmarshal");
  // The message gains a prefix at each level, from the node run up through the handler and the
  // chain to Run, so this pins the whole path.
  EXPECT_THAT(error({{"step_id", "fail"}, {"next", true}}),
              StartsWith("next handler error: handler error: handler node run error:     failed: "));
  EXPECT_THAT(error({{"step_id", "fail"}, {"next", true}}), HasSubstr("out of stock"));
  // The condition throws before its step handler is tried, so the request fails instead of
  // treating the condition as false.
  EXPECT_THAT(error({{"step_id", "fail"}, {"back", true}}),
              StartsWith("back handler error: condition error in step 'Fail' / back handler #1: "));
  EXPECT_EQ(last->GetFlowStatus(), "error");

  // An array is valid JSON but not an object, so it is turned away before decoding.
  auto input = data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::array({1}));
  last = Create("link", "live");
  ASSERT_TRUE(last->SetFlow(def, registry::Global()));
  ASSERT_TRUE(last->SetInput(input));
  auto ran = last->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "invalid input forma: expected JSON object");
}

TEST_F(WebRunnerTest, InitHandlerLoopsAndChainsAreBounded) {
  auto stepTo = [](std::string id, std::string target) {
    flow::Step s;
    // Name and id are the same, so the id appears in messages that print the name.
    s.Id = s.Name = id;
    flow::Handler h;
    h.Id = "h";
    h.Mode = "init";
    h.Type = "step";
    h.Order = 1;
    h.Enabled = true;
    h.StepId = std::move(target);
    s.Handlers = std::vector<flow::Handler>{h};
    return s;
  };
  def.Layout = std::nullopt;
  // A is initialized, then B, and the return to A is caught on the third attempt, well below the
  // limit of ten.
  def.Steps = std::vector<flow::Step>{stepTo("A", "B"), stepTo("B", "A")};
  EXPECT_EQ(error(Json::object()),
            "init handler error: step 'A' was already initialized. Ensure your init handlers are not creating a step "
            "transition loop");

  std::vector<flow::Step> chain;
  // Makes s0 to s10, each leading to the next. The last would point to s11, which does not exist,
  // so its handlers are removed below.
  for (int i = 0; i < 11; ++i) chain.push_back(stepTo("s" + std::to_string(i), "s" + std::to_string(i + 1)));
  chain.back().Handlers = std::nullopt;
  def.Steps = chain;
  // Reaching s10 takes an eleventh initialization, one more than allowed.
  EXPECT_EQ(error(Json::object()), "init handler error: too many step initialization attempts (10 allowed per request)");
  // Without s10, the chain ends at s9 after exactly ten initializations. The new last step loses
  // its handlers because its target is gone.
  chain.pop_back();
  chain.back().Handlers = std::nullopt;
  def.Steps = chain;
  EXPECT_EQ(ok(Json::object())["step_id"], "s9");
}

}  // namespace
}  // namespace quelta::engine2
