/*
 * Runs the get, set and remove nodes directly in the harness, without an engine. Most tests are
 * tables of configuration, input and expected output, passed through RunNode, which creates a new
 * node for each case. They separate three outcomes that are easy to confuse: a run that fails, a
 * run that succeeds but emits on "error", and a run that forwards its input. The last tests check
 * configurations and specs without running a node.
 */
#include <gtest/gtest.h>

#include "pkg/nodes/x_json/get.h"
#include "pkg/nodes/testing/node_harness.h"
#include "pkg/nodes/x_json/remove.h"
#include "pkg/nodes/x_json/set.h"
#include "pkg/utils/json_path.h"

namespace quelta::nodes::x_json {
namespace {

using testing::J;
using testing::NodeHarness;

// A nesting depth that fits in a JSON text on its own but not inside an object.
constexpr size_t kDeep = utils::kMaxJsonDepth;

// Runs a fresh node of type T and gives the harness for inspection.
template <class T>
NodeHarness RunNode(Json config, Json input, Result<void>* result = nullptr) {
  NodeHarness h(std::move(config), std::move(input));
  T node;
  Result<void> r = h.Run(node);
  // A caller that passes a result pointer judges the outcome itself; without one, a failed run is
  // a test failure.
  if (result) *result = r;
  else EXPECT_TRUE(r) << r.error().message;
  return h;
}

// A number in a path can index an array, so "a.b.1" picks 2 out of [1,2]. An escaped period
// belongs to the key, so the member "a.b" is found and not the nested one. With an empty default,
// a missing path yields null.
TEST(JsonGetTest, EmitsTheValueOrTheDefault) {
  struct Case {
    const char* path;
    const char* defaultText;
    const char* input;
    const char* want;
  } cases[] = {
      {"a.b", "", R"({"a":{"b":[1,2]}})", "[1,2]"},
      {"a.b.1", "", R"({"a":{"b":[1,2]}})", "2"},
      {"a.x", "0", R"({"a":{"b":[1,2]}})", "0"},
      {"a.x", "", R"({"a":{"b":[1,2]}})", "null"},
      {"a", R"({"d":1})", R"({"a":null})", R"({"d":1})"},  // null yields the default
      {R"(a\.b)", "", R"({"a.b":"dotted","a":{"b":"nested"}})", "\"dotted\""},
      {"x", "", "[1,2]", "[1,2]"},  // no object: forwarded
      {"x", "", "\"text\"", "\"text\""},
  };
  for (const Case& c : cases) {
    NodeHarness h = RunNode<NodeJsonGet>(Json{{"path", c.path}, {"default", c.defaultText}}, J(c.input));
    EXPECT_EQ(h.Only("out"), J(c.want)) << c.path << " on " << c.input;
  }
}

// The node parses the default before it looks up the path, so a broken default fails the run even
// where it would not be used, and nothing is emitted.
TEST(JsonGetTest, InvalidDefaultFailsEvenWhenThePathExists) {
  Result<void> r;
  NodeHarness h = RunNode<NodeJsonGet>(Json{{"path", "a"}, {"default", "{"}}, J(R"({"a":1})"), &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "default is not valid JSON");
  EXPECT_TRUE(h.Outputs->empty());
}

// Objects missing along the path are created, and siblings of the written member stay. A path that
// cannot be applied is no error: the input comes out unchanged on "out".
TEST(JsonSetTest, WritesTheValue) {
  struct Case {
    const char* path;
    const char* value;
    const char* input;
    const char* want;
  } cases[] = {
      {"a.b", "5", "{}", R"({"a":{"b":5}})"},
      {"a.b", "5", R"({"a":{"c":1}})", R"({"a":{"c":1,"b":5}})"},
      {"a.1", R"({"x":[true]})", R"({"a":[0,0]})", R"({"a":[0,{"x":[true]}]})"},
      {"a..b", "5", R"({"a":1})", R"({"a":1})"},    // refused path: input forwarded
      {"a.x", "5", R"({"a":[1]})", R"({"a":[1]})"},  // key on an array: forwarded
      {"a", "5", "[1]", "[1]"},                     // no object: forwarded
  };
  for (const Case& c : cases) {
    NodeHarness h = RunNode<NodeJsonSet>(Json{{"path", c.path}, {"value", c.value}}, J(c.input));
    EXPECT_EQ(h.Only("out"), J(c.want)) << c.path << " on " << c.input;
  }
}

// The set node has two ways to its output: it adds the measured growth to a known input size, or
// it writes the result to learn the size. Both must agree on value, text, size and type. For
// example, {"a":1} has 7 bytes and setting b to 2 adds 6 for the comma and the member, so the
// output must claim 13.
TEST(JsonSetTest, OutputSizeAndTextAreThoseOfTheWrittenResult) {
  // The brackets parse on their own, so this value gets past the node's JSON check and is turned
  // down only when it is placed inside the object.
  std::string deep(kDeep, '[');
  deep += std::string(kDeep, ']');
  struct Case {
    const char* input;
    const char* path;
    std::string value;
  } cases[] = {
      {R"({"a":1})", "b", "2"},
      {"{}", "b", R"({"x":[1,"<&>"]})"},
      {R"({"a":{"b":[1,2]}})", "a.b", "null"},      // a member replaced by a shorter one
      {R"({"a":[1,2]})", "a.2.c.d", "\"\u2028\""},    // appended, objects made on the way
      {R"({"a":[{"k":1}]})", "a.0.k", "1e21"},
      {R"({"a":"text"})", "a.b", "true"},             // a scalar in the way
      {R"({"<k>":1,"z":{}})", "z.\"q\"", "-1.5"},
      {R"({"a":1})", "b", "-0"},                      // read back otherwise: the text road
      {R"({"a":1})", "a..b", "2"},                    // refused path: forwarded
      {R"({"a":1})", "b", deep},                      // too deep at its place: forwarded
  };
  for (const Case& c : cases) {
    for (bool sized : {true, false}) {
      SCOPED_TRACE(std::string(c.input) + " " + c.path + " " + c.value.substr(0, 20) + (sized ? " sized" : " text"));
      NodeHarness h(Json{{"path", c.path}, {"value", c.value}});
      // The text input keeps the size of its bytes, which is no measure of its data.
      if (sized) {
        h.SetInput(J(c.input));
      } else {
        // The added spaces make the byte count differ from the length of the data's text: {"a":1}
        // counts 9 here, not 7. A node that measured from that number would claim a wrong output
        // size.
        h.SetInputText(std::string(" ") + c.input + " ");
      }
      NodeJsonSet node;
      ASSERT_TRUE(h.Run(node));
      ASSERT_EQ(h.Outputs->size(), 1u);
      const data::Envelope& out = h.Outputs->front().Env;
      Json want = J(c.input);
      // The expected value is worked out separately on a fresh copy. The result must also be
      // writable, because a value that is too deep at its place has to leave the input as it was.
      if (auto set = utils::SetJsonPath(want, c.path, J(c.value)); set && utils::WriteJson(want)) {
        EXPECT_EQ(out.GetData(), want);
      } else {
        EXPECT_EQ(out.GetData(), J(c.input));
      }
      const std::string text = utils::WriteJson(out.GetData()).value();
      EXPECT_EQ(out.GetRaw(), text);
      // On the measured way this size came from arithmetic, so it is compared with text written
      // here from the data.
      EXPECT_EQ(out.ByteSize, static_cast<int64_t>(text.size()));
      // Has to hold for the text input as well, so that a following json_set can measure from this
      // output.
      EXPECT_TRUE(out.ByteSizeOfData);
      EXPECT_EQ(out.Type, data::kTypeObject);
    }
  }
}

// Empty text, a cut-off object and a bare word are all refused by the parser, and the run returns
// a failure instead of emitting on "error".
TEST(JsonSetTest, InvalidValueFailsAndTheInputStaysUnchanged) {
  for (const char* value : {"", "{", "nope"}) {
    Result<void> r;
    NodeHarness h = RunNode<NodeJsonSet>(Json{{"path", "a"}, {"value", value}}, J(R"({"a":1})"), &r);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message, "value is not valid JSON");
  }
  // The node writes 2 into its result, yet the value the harness context holds must still read 1:
  // changing in place is allowed only when nothing else holds the data.
  NodeHarness h = RunNode<NodeJsonSet>(Json{{"path", "a.b"}, {"value", "2"}}, J(R"({"a":{"b":1}})"));
  EXPECT_EQ(h.Ctx.InputEnv.GetData(), J(R"({"a":{"b":1}})"));
}

// Paths that lead nowhere are ignored, and a "paths" setting that is a plain string counts as an
// empty list, so the input is forwarded.
TEST(JsonRemoveTest, DeletesPathsInOrder) {
  struct Case {
    Json paths;
    const char* input;
    const char* want;
  } cases[] = {
      {Json{"a", "b.c"}, R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"d":3}})"},
      {Json{"x.y", "b.q"}, R"({"a":1,"b":{"c":2}})", R"({"a":1,"b":{"c":2}})"},
      {Json{"l.0", "l.0"}, R"({"l":[1,2,3]})", R"({"l":[3]})"},  // each works on the last result
      {Json{"", 7, "a"}, R"({"a":1,"b":2})", R"({"b":2})"},        // empty and non-text entries skipped
      {Json::array(), R"({"a":1})", R"({"a":1})"},
      {Json("a"), R"({"a":1})", R"({"a":1})"},  // no list: no paths
      {Json{"a"}, "[1]", "[1]"},
  };
  for (const Case& c : cases) {
    NodeHarness h = RunNode<NodeJsonRemove>(Json{{"paths", c.paths}}, J(c.input));
    EXPECT_EQ(h.Only("out"), J(c.want)) << c.paths.dump() << " on " << c.input;
  }
}

// "a" is deleted before "b..c" fails, but the partly changed object is not sent. The run still has
// to succeed, which RunNode checks here because no result pointer is passed.
TEST(JsonRemoveTest, MalformedPathIsASoftFailure) {
  NodeHarness h = RunNode<NodeJsonRemove>(Json{{"paths", {"a", "b..c"}}}, J(R"({"a":1,"b":{}})"));
  EXPECT_EQ(h.Only("error"), J(R"({"error":"failed to remove path 'b..c'"})"));
}

TEST(JsonNodesTest, CheckConfig) {
  NodeJsonGet get;
  NodeJsonSet set;
  NodeJsonRemove remove;
  // Reduces a check to "ok" or its message, so each expectation fits in one comparison.
  auto check = [](const nodespec::INode& n, Json config) {
    auto r = n.CheckConfig(nodespec::TNodeConfig(std::move(config)));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(check(get, Json::object()), "path required");
  // A path that is not text reads as the empty fallback and is refused like a missing one.
  EXPECT_EQ(check(get, Json{{"path", 5}}), "path required");
  EXPECT_EQ(check(get, Json{{"path", "a"}, {"default", "{"}}), "ok");  // default parsed at run time only
  EXPECT_EQ(check(set, Json{{"value", "1"}}), "path required");
  EXPECT_EQ(check(set, Json{{"path", "a"}}), "value required");
  // Only emptiness is checked here; the same "{" makes the run fail later.
  EXPECT_EQ(check(set, Json{{"path", "a"}, {"value", "{"}}), "ok");
  // Two entries are empty, and the first one is reported.
  EXPECT_EQ(check(remove, Json{{"paths", {"a", "", ""}}}), "path 2 cannot be empty");
  EXPECT_EQ(check(remove, Json{{"paths", {3, ""}}}), "path 1 cannot be empty");  // counted among the texts
  EXPECT_EQ(check(remove, Json::object()), "ok");
}

TEST(JsonNodesTest, Specs) {
  nodespec::NodeSpec get = NodeJsonGet().Spec();
  EXPECT_EQ(get.Identifier, "json_get--0");
  EXPECT_EQ(get.Name, "JSON Get");
  // All three modes are on, unlike the condition node, which leaves out the web mode.
  EXPECT_TRUE(get.ModeTask && get.ModeGraph && get.ModeWeb);
  EXPECT_FALSE(get.Cache);
  EXPECT_EQ(get.Attachments.size(), 2u);  // no "error" point although errors go there
  EXPECT_EQ(get.Attachments.at("in").Description, "Default input");
  EXPECT_EQ(get.Fields.at("default").UiType, "json");
  EXPECT_TRUE(get.Fields.at("default").IsRequired);
  EXPECT_EQ(get.Fields.at("default").Order, 30);
  nodespec::NodeSpec remove = NodeJsonRemove().Spec();
  EXPECT_EQ(remove.Fields.at("paths").Structure, "array");
  EXPECT_EQ(remove.Fields.at("paths").ValueType, "string");
  EXPECT_EQ(NodeJsonSet().Spec().Description, "Add a json value at a path in a JSON object");
}

}  // namespace
}  // namespace quelta::nodes::x_json
