// Definitions read from and written back to their JSON form.

#include <gtest/gtest.h>

#include "pkg/flow/flow.h"

namespace quelta::flow {
namespace {

// A definition that sets every record and every omittable key, in the
// system's form (declared key order, escaped <>&, whole numbers without .0).
constexpr std::string_view kFull =
    R"({"id":"6f1c2a9e-3b7d-4c1e-9a2b-0d4e5f6a7b8c","name":"Order flow","description":"d","mode":"graph",)"
    R"("tags":["a","b"],"conf":{"web_title":"T","web_description":"WD","web_favicon_uri":"/f.ico","web_theme":"dark"},)"
    R"("vars":[{"key":"k","key_ext":"EXT","name":"N","description":"D","required":false,"default":5,"internal":true},)"
    R"({"key":"k2","required":true,"default":null}],)"
    R"("nodes":[{"id":"n1","type":"json_get","version":"0","name":"Get","config":{"list":[1,2.5],"path":"a.b"},)"
    R"("pos":{"x":10,"y":-20},"order":1,"stack_level_id":"l1","stack_level_pos":2,"input_flow":true,"input_node_id":"n0"}],)"
    R"("task_levels":[{"id":"l1","order":3,"name":"L","description":"","stopOnMatch":true,"parallel":false,)"
    R"("condition":"true","disabled":false}],)"
    R"("connections":[{"id":"c1","src_id":"n1","src_key":"out","dst_id":"n2","dst_key":"in"}],)"
    R"("steps":[{"id":"s1","order":1,"name":"S","config":{"progress_on":true,"progress":50,"next_label":"Next",)"
    R"("back_label":"Back"},"blocks":[{"id":"b1","step_id":"s1","type":"input-choice","markdown":"# hi","label":"Pick",)"
    R"("key":"k","required":true,"options":[{"value":"v","text":"t","desc":""}]},{"id":"b2","step_id":"s1","type":"markdown"}],)"
    R"("handlers":[{"id":"h1","mode":"next","type":"redirect","order":0,"enabled":true,"condition":"$web.k",)"
    R"("step_id":"s2","flow_id":"f","node_id":"n","redirect":"https://x.test/?a=1\u0026b=2","immediate":true}]}],)"
    R"("layout":{"rows":[{"id":"r1","pid":"","order":0,"direction":"row","align":"start","width":100}],)"
    R"("elements":[{"id":"e1","rid":"r1","order":0,"width":50,"kind":"md","conf":{"text":"\u003cb\u003e"}}]}})";

constexpr std::string_view kEmpty =
    R"({"id":"","name":"","description":"","mode":"","tags":null,"conf":{},"vars":null,"nodes":null,)"
    R"("task_levels":null,"connections":null,"steps":null})";

TEST(FlowJson, FullDefinitionRoundTripsByteForByte) {
  TFlow f;
  ASSERT_TRUE(FromJson(kFull, f));
  EXPECT_EQ(ToJson(f), kFull);
  // Spot checks of the decoded values.
  EXPECT_TRUE(f.IsGraph());
  ASSERT_EQ(f.CountNodes(), 1);
  EXPECT_EQ((*f.Nodes)[0].Position.Y, -20);
  EXPECT_TRUE((*f.Nodes)[0].Config["list"][0].is_number_float());
  EXPECT_TRUE((*f.Variables)[1].Default.is_null());
  EXPECT_EQ((*f.Steps)[0].Blocks->at(0).Options.at(0).Value, "v");
  ASSERT_TRUE(f.Layout);
  EXPECT_EQ(f.Layout->Elements->at(0).Conf["text"], "<b>");
}

TEST(FlowJson, AbsentAndEmptyPartsAreWrittenInTheirForms) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"{}", kEmpty},
      {"null", kEmpty},
      // Empty lists stay empty lists; absent ones are null; no layout key without a layout.
      {R"({"tags":[],"nodes":[],"steps":null})",
       R"({"id":"","name":"","description":"","mode":"","tags":[],"conf":{},"vars":null,"nodes":[],)"
       R"("task_levels":null,"connections":null,"steps":null})"},
      // A node without pos is written at 0,0; stack_level_pos 0 and an empty stack_level_id are left out;
      // an absent config is null.
      {R"({"nodes":[{"id":"a","stack_level_pos":0}]})",
       R"({"id":"","name":"","description":"","mode":"","tags":null,"conf":{},"vars":null,"nodes":[{"id":"a",)"
       R"("type":"","version":"","name":"","config":null,"pos":{"x":0,"y":0},"order":0,"input_flow":false,)"
       R"("input_node_id":""}],"task_levels":null,"connections":null,"steps":null})"},
      // An empty layout is still a layout.
      {R"({"layout":{}})",
       R"({"id":"","name":"","description":"","mode":"","tags":null,"conf":{},"vars":null,"nodes":null,)"
       R"("task_levels":null,"connections":null,"steps":null,"layout":{"rows":null,"elements":null}})"},
  };
  for (const Case& c : cases) {
    TFlow f;
    ASSERT_TRUE(FromJson(c.in, f)) << c.in;
    EXPECT_EQ(ToJson(f), c.out) << c.in;
  }
}

TEST(FlowJson, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  TFlow f;
  ASSERT_TRUE(FromJson(R"({"NAME":"x","Mode":"Graph","Task_Levels":[{"STOPONMATCH":true}],"extra":{"a":1}})", f));
  EXPECT_EQ(f.Name, "x");
  EXPECT_EQ(f.Mode, "graph");
  ASSERT_TRUE(f.TaskLevels);
  EXPECT_TRUE(f.TaskLevels->at(0).StopOnMatch);
}

TEST(FlowJson, ModeCodec) {
  struct Case {
    std::string_view json;
    std::string_view mode;
  };
  const Case cases[] = {{R"("WEB")", "web"}, {R"("Task")", "task"}, {R"("flow")", ""}, {R"("")", ""}, {"null", ""}};
  for (const Case& c : cases) {
    TFlow f;
    ASSERT_TRUE(FromJson(std::string(R"({"mode":)") + std::string(c.json) + "}", f)) << c.json;
    EXPECT_EQ(f.Mode, c.mode) << c.json;
  }
  TFlow odd;
  odd.Mode = "weird";  // set in code: written as the empty text
  EXPECT_NE(ToJson(odd).find(R"("mode":"")"), std::string::npos);
  EXPECT_FALSE(odd.IsWeb() || odd.IsTask() || odd.IsGraph());
}

TEST(FlowJson, AnyDecodingErrorLeavesAnEmptyDefinition) {
  const std::string_view bad[] = {
      R"({"name":3})",                                // wrong kind for a text
      R"({"id":"x","mode":7})",                       // wrong kind for the mode
      R"({"id":"x","nodes":[{"order":1.5}]})",        // a fraction for an integer
      R"({"id":"x","nodes":[{"order":3000000000}]})",  // out of range for a 32-bit order
      R"({"id":"x","nodes":{"a":1}})",                // an object for a list
      R"({"id":"x","conf":[]})",                      // a list for a record
      R"({"id":"x","nodes":[{"config":"a"}]})",       // a text for a configuration object
      R"({"layout":{"elements":[{"conf":[1]}]}})",    // a list for element settings
      R"({"id":"x",)",                                // malformed text
      R"([])",                                        // not an object
  };
  for (std::string_view text : bad) {
    TFlow f;
    f.Name = "previous";
    auto ok = FromJson(text, f);
    ASSERT_FALSE(ok) << text;
    EXPECT_FALSE(ok.error().message.empty());
    EXPECT_EQ(f, TFlow()) << text;
    EXPECT_FALSE(FromJson(text)) << text;
  }
  TFlow f;
  auto ok = FromJson(R"({"nodes":[{},{"pos":{"x":"1"}}]})", f);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, R"(json: cannot decode string into "nodes[1].pos.x" of type integer)");
  ok = FromJson(R"({"nodes":[{"config":{}},{"config":2}]})", f);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, R"(json: cannot decode number 2 into "nodes[1].config" of type object)");
}

}  // namespace
}  // namespace quelta::flow
