/*
 * Exercises Registry with small fake nodes, then compares the built-in registry with a table, and
 * lastly checks that a scoped registration undoes itself. The fakes get their type, name and error
 * port from the test, so a spec read back shows which registration it came from. The first tests
 * work on registries of their own, while the scoped test changes the one behind Global(), which
 * outlives the test, and so measures against the size it found at the start.
 */
#include "pkg/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quelta::registry {
namespace {

using nodespec::INode;
using nodespec::NodeSpec;

// A node type for these tests: its spec carries the given type and name.
class FakeNode : public INode {
 public:
  FakeNode(std::string type, std::string name, bool internalError = false)
      : type_(std::move(type)), name_(std::move(name)), internalError_(internalError) {}
  Result<void> CheckConfig(const nodespec::TNodeConfig&) const override { return {}; }
  Result<void> RunWithContext(nodespec::TNodeRunContext) override { return {}; }
  // Built afresh on each call from the constructor's values. The version "0" also ends the
  // identifier, so type "json_get" is expected back as "json_get--0".
  NodeSpec Spec() const override {
    NodeSpec s = nodespec::CreateNodeSpec(type_, "0", name_, "test node");
    s.IsModeGraph();
    s.AddAttachment(nodespec::NewInputAttachment("in"));
    // The internal flag is the one part of the port list that varies between fakes; the catalogue
    // test uses it to have one type keep its error port and another lose it.
    s.AddAttachment(nodespec::NewOutputAttachment("error").SetInternal(internalError_));
    return s;
  }

 private:
  std::string type_, name_;
  bool internalError_;
};

// The lambda copies its arguments, so it stays usable after this function returns. It makes a new
// node on each call, which the test of distinct instances relies on.
nodespec::TNodeFactoryFn Factory(std::string type, std::string name, bool internalError = false) {
  return [=] { return std::make_shared<FakeNode>(type, name, internalError); };
}

TEST(Registry, RegistersInOrderAndReplacesByType) {
  Registry r;
  Registry& chained = r.RegisterNode(Factory("wait", "first")).RegisterNode(Factory("json_get", "Get"));
  EXPECT_EQ(&chained, &r);
  // The third registration brings no third type: "wait" keeps the first place it got above, so the
  // order stays wait, json_get and the spec count stays 2.
  r.RegisterNode(Factory("wait", "second"));
  EXPECT_EQ(r.Types(), (std::vector<std::string>{"wait", "json_get"}));
  EXPECT_EQ(r.Specs().size(), 2u);
  EXPECT_EQ(r.GetNodeSpec("wait")->Name, "second");
  EXPECT_EQ(r.FindNodeSpec("json_get")->Identifier, "json_get--0");
  EXPECT_EQ(r.GetNodeInstance("wait").value()->Spec().Name, "second");  // the factory was replaced too
}

TEST(Registry, LookupsMatchTypesExactly) {
  Registry r;
  r.RegisterNode(Factory("json_get", "Get"));
  // This factory hands out the one node it captured. Together with the json_get factory it shows
  // that the factory, not the registry, decides whether instances are shared.
  auto shared = std::make_shared<FakeNode>("status", "Status");
  r.RegisterNode([shared] { return shared; });

  auto a = r.GetNodeInstance("json_get");
  auto b = r.GetNodeInstance("json_get");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(r.GetNodeInstance("status").value().get(), r.GetNodeInstance("status").value().get());

  // Near misses of a registered type: other case, empty text and a trailing blank. The message
  // must quote the text as asked for, blank included.
  for (std::string_view type : {"JSON_GET", "", "json_get "}) {
    auto missing = r.GetNodeInstance(type);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "node type '" + std::string(type) + "' not found");
    EXPECT_FALSE(r.GetNodeSpec(type));
    EXPECT_EQ(r.FindNodeSpec(type), nullptr);
  }
}

TEST(Registry, CatalogueListsSpecsByTypeWithoutInternalPorts) {
  Registry r;
  r.RegisterNode(Factory("wait", "Wait", /*internalError=*/true)).RegisterNode(Factory("branch", "Split"));
  const std::string catalogue = r.Catalogue().value();
  // The pattern includes the object's opening brace, so a match at offset 0 proves that "branch"
  // comes first although it was registered second.
  const auto branch = catalogue.find(R"({"branch":{"type":"branch")");
  const auto wait = catalogue.find(R"("wait":{"type":"wait")");
  EXPECT_EQ(branch, 0u) << catalogue;
  EXPECT_NE(wait, std::string::npos);
  // "branch" keeps its error port, "wait" loses its internal one.
  EXPECT_NE(catalogue.find(R"("error":{"key":"error")"), std::string::npos);
  // The search starts at the "wait" member, which is the last one, so the error port of "branch"
  // before it cannot match. A start of npos would find nothing either, so this check means
  // something just when "wait" was found above.
  EXPECT_EQ(catalogue.find(R"("error")", wait), std::string::npos);
  EXPECT_TRUE(r.GetNodeSpec("wait")->Attachments.contains("error"));  // the registry is unchanged
  EXPECT_EQ(Registry().Catalogue().value(), "{}");
}

// The built-in types in their fixed order. Types whose package has not landed
// are absent; those present must appear in this order and match their row.
struct Builtin {
  // The letters stand for the spec's ModeTask, ModeGraph and ModeWeb flags: "tg" expects the first
  // two set and ModeWeb clear. A missing letter is checked as well as a present one.
  std::string_view type, name, description, modes;  // modes: t, g, w
  bool cache;
};
// The row order is part of the expectation, so a new built-in type needs its row at the place
// where it is registered.
constexpr Builtin kBuiltins[] = {
    {"passthrough", "Pass-through", "Forwards input data, as-is.", "tgw", false},
    {"http", "HTTP Client", "Make HTTP requests", "tgw", false},
    {"javascript", "JS code", "Run Javascript code", "tgw", false},
    {"javascript-condition", "JS condition", "Evaluate conditions with javascript", "tg", false},
    {"subflow", "Subflow", "Execute a task or graph subflow", "tgw", false},
    {"schedule", "Schedule", "Create a scheduled trigger for a flow", "tgw", false},
    {"event", "Event", "Create a custom event", "tgw", false},
    {"status", "Status", "Specify the status of a flow for the server", "tg", false},
    {"jwt_create", "JWT Create", "Create and sign a JWT", "tgw", false},
    {"jwt_parse", "JWT Parse", "Parse and/or verify a JWT", "tgw", false},
    {"kv_set", "KV Set", "Add or update a KV store item", "tgw", false},
    {"kv_get", "KV Get", "Retrieve a KV store item", "tgw", false},
    {"kv_rm", "KV Remove", "Remove a KV store item", "tgw", false},
    {"kv_keys", "KV Keys", "Retrieve KV store keys by prefix", "tgw", false},
    {"wait", "Wait", "Wait up to 5 seconds", "tgw", false},
    {"subflow_loop", "Subflow Loop", "Process array elements with another flow", "tgw", false},
    {"json_flatten", "JSON Flatten", "Flattens JSON objects with nested elements", "tgw", false},
    {"json_remove", "JSON Remove", "Remove paths from a JSON object", "tgw", false},
    {"json_set", "JSON Set", "Add a json value at a path in a JSON object", "tgw", false},
    {"json_get", "JSON Get", "Fetch a value from a JSON object at a given path", "tgw", false},
    {"dns_query", "DNS Query", "Perform an NS/A/CNAME/TXT/MX record lookup", "tgw", false},
    {"password_hash", "Password Hash", "Hash a plain-text password", "tgw", false},
    {"password_compare", "Password Compare", "Compare a plaintext password with a hash", "tgw", false},
    {"output", "Output", "Explicitly configure flow output", "tg", false},
    {"branch", "Split", "Split input", "g", false},
    {"merge", "Merge", "Merge two inputs", "g", true},
    {"uibrand", "Brand", "Configures web flow branding. Otherwise acts as a pass-through node", "w", false},
};

TEST(BuiltinRegistry, HoldsTheBuiltinTypesInTheirFixedOrder) {
  Registry r = NewBuiltinRegistry();
  // The slot moves forward and never back, which allows gaps but no swaps. With passthrough then
  // javascript it goes from 0 past http to 2; an http after that would run to the end of the table
  // and fail.
  size_t slot = 0;
  for (const std::string& type : r.Types()) {
    while (slot < std::size(kBuiltins) && kBuiltins[slot].type != type) ++slot;
    // Has to be an ASSERT: it leaves the test before the table is read at an index past its end.
    ASSERT_LT(slot, std::size(kBuiltins)) << type << " is not a built-in type or is out of order";
    const Builtin& b = kBuiltins[slot];
    const NodeSpec spec = r.GetNodeSpec(type).value();
    EXPECT_EQ(spec.Version, "0") << type;
    EXPECT_EQ(spec.Identifier, std::string(type) + "--0");
    EXPECT_EQ(spec.Name, b.name) << type;
    EXPECT_EQ(spec.Description, b.description) << type;
    EXPECT_EQ(spec.ModeTask, b.modes.find('t') != std::string_view::npos) << type;
    EXPECT_EQ(spec.ModeGraph, b.modes.find('g') != std::string_view::npos) << type;
    EXPECT_EQ(spec.ModeWeb, b.modes.find('w') != std::string_view::npos) << type;
    EXPECT_EQ(spec.Cache, b.cache) << type;
    // "status" and "branch" hand out one shared instance; every other type a fresh one.
    const bool shared = type == "status" || type == "branch";
    // Compares the two pointers, not the nodes' contents. Both results live until the end of the
    // full expression, so a second fresh node cannot reuse the address of the first and look
    // shared.
    EXPECT_EQ(r.GetNodeInstance(type).value() == r.GetNodeInstance(type).value(), shared) << type;
  }
}

TEST(ScopedTestRegistration, AddsToTheGlobalRegistryForItsScope) {
  // Counted before anything is added, so the test does not depend on how many built-in types there
  // are.
  const size_t before = Global().Types().size();
  {
    ScopedTestRegistration add(Factory("test_only", "T"));
    EXPECT_TRUE(Global().GetNodeInstance("test_only"));
    EXPECT_EQ(Global().Types().back(), "test_only");
    {
      // Registers the same type while the outer registration still stands. The inner object must
      // put back the outer's spec and factory, not remove the type, and the type count stays at
      // before + 1.
      ScopedTestRegistration replace(Factory("test_only", "Replaced"));
      EXPECT_EQ(Global().GetNodeSpec("test_only")->Name, "Replaced");
      EXPECT_EQ(Global().Types().size(), before + 1);
    }
    EXPECT_EQ(Global().GetNodeSpec("test_only")->Name, "T");
    EXPECT_EQ(Global().GetNodeInstance("test_only").value()->Spec().Name, "T");
  }
  // With the outer object gone there was no earlier entry to restore, so the type must be unknown
  // again and the count back where it began.
  EXPECT_FALSE(Global().GetNodeInstance("test_only"));
  EXPECT_EQ(Global().Types().size(), before);
}

}  // namespace
}  // namespace quelta::registry
