/*
 * Calls the javascript node directly and checks its declared spec, the port and data each script
 * ends with, and what is left in the stores. The local Harness prepares the input and a node id,
 * and its Run sets the code, executes a new Node and returns the emissions. Each case builds its
 * own Harness, so outputs of one script are not counted for the next.
 */
#include "pkg/nodes/x_javascript/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_javascript {
namespace {

using ::testing::StartsWith;

// The shared harness with these tests' input (raw text, so its byte size is kept)
// and a node id in the meta store.
struct Harness : nodes::testing::NodeHarness {
  // This default text is 23 bytes long with its spaces, the size the $inmeta case below expects,
  // so editing it changes that case too.
  explicit Harness(const char* input = R"({"name": "Ann", "n": 1})") {
    SetInputText(input);
    (void)Engine().StoreMeta->Set("node_id", "n1");
  }

  std::vector<nodes::testing::Emitted> Run(const std::string& code) {
    Ctx.Config = nodespec::TNodeConfig(Json{{"code", code}});
    Node node;
    // Ctx is passed by copy, but the copied store pointers lead to the same stores, so a test can
    // read the script's changes through its own Ctx afterwards.
    EXPECT_TRUE(node.RunWithContext(Ctx));
    return *Outputs;
  }
};

TEST(JavascriptNode, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "javascript--0");
  EXPECT_EQ(spec.Name, "JS code");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_EQ(spec.Attachments.at("error").Name, "Error");
  EXPECT_EQ(spec.Fields.at("code").UiType, "javascript");
  EXPECT_TRUE(Node().CheckConfig(nodespec::TNodeConfig(Json{{"code", 5}})));
}

TEST(JavascriptNode, OutputIsDollarOut) {
  struct Case {
    std::string code;
    Json out;
  };
  // $out starts as the input, so a script that never assigns it passes the input on. $in is a
  // separate value, so renaming it to Bob leaves the output at Ann. undefined has no JSON form and
  // comes out as null. The hash length is 64 because SHA-256 gives 32 bytes, written as two hex
  // digits each.
  for (const Case& c : std::vector<Case>{
           {"", Json::parse(R"({"name": "Ann", "n": 1})")},  // no code: the input as it came
           {"let x = 1;", Json::parse(R"({"name": "Ann", "n": 1})")},
           {"$out = 1", 1.0},
           {"$out = undefined", nullptr},
           {"$out = null", nullptr},
           {"$in.name = 'Bob'", Json::parse(R"({"name": "Ann", "n": 1})")},
           {"$out = {hash: lib.SHA256($in.name).length, meta: $meta.node_id, size: $inmeta.data_size_bytes}",
            Json::parse(R"({"hash": 64, "meta": "n1", "size": 23})")},
       }) {
    Harness h;
    auto emitted = h.Run(c.code);
    ASSERT_EQ(emitted.size(), 1u) << c.code;
    EXPECT_EQ(emitted[0].Port, "out") << c.code;
    EXPECT_EQ(emitted[0].Data(), c.out) << c.code;
  }
  Harness noCode;
  noCode.Ctx.Config = nodespec::TNodeConfig(Json{{"code", 7}});  // not a text: no code
  Node node;
  ASSERT_TRUE(node.RunWithContext(noCode.Ctx));
  EXPECT_EQ(noCode.Outputs->at(0).Port, "out");
}

TEST(JavascriptNode, FailuresGoToTheErrorPort) {
  struct Case {
    std::string code, error;
  };
  // The endless loop runs until the time limit stops it, so this test takes at least that long. In
  // the last case 200 << 20 asks for 209715200 characters.
  for (const Case& c : std::vector<Case>{
           {"while (true) {}", "[codeError] execution time limit exceeded"},
           {"this is not code", "[codeError] in javascript code: SyntaxError"},
           {"$out = function () {}", "[nodeError] $out contains a value that cannot be serialized as JSON data"},
           {"$brand = 5", "[nodeError] $brand must be an object after code executes"},
           {"$data = []", "[nodeError] $data must be an object after code executes"},
           {"$out = {s: 'x'.repeat(200 << 20)}",
            "[codeError] in javascript code: out of memory: the script used more than 256 MB"},
       }) {
    Harness h;
    auto emitted = h.Run(c.code);
    ASSERT_EQ(emitted.size(), 1u) << c.code;
    EXPECT_EQ(emitted[0].Port, "error") << c.code;
    EXPECT_THAT(emitted[0].Data().at("error").get<std::string>(), StartsWith(c.error)) << c.code;
  }
}

TEST(JavascriptNode, StoreCopiesChange) {
  Harness h;
  auto emitted = h.Run("$data.count = 2; $web.page = 'p'; $meta.x = 1; $brand = 5");
  ASSERT_EQ(emitted.at(0).Port, "error");
  // The in-place change of $data stands although the write-back of $brand failed.
  EXPECT_EQ(h.Ctx.EngineCtx.StoreData->Get("count"), Json(2.0));
  EXPECT_EQ(h.Ctx.EngineCtx.StoreWeb->Get("page"), Json("p"));

  Harness replaced;
  replaced.Run("$data = {fresh: true}");
  // The whole store is compared, so a key surviving from before the assignment would fail the
  // test.
  EXPECT_EQ(Json(*replaced.Ctx.EngineCtx.StoreData->GetAll()), Json::parse(R"({"fresh": true})"));
}

}  // namespace
}  // namespace quelta::nodes::x_javascript
