#pragma once
// Test support for node types: builds the run context of one execution by
// hand (configuration, input, store copies, fake facilities) and captures what
// the node emits. Header-only; tests of any node package include it.
//
//   testing::NodeHarness h(Json{{"path", "a"}}, Json{{"a", 1}});
//   ASSERT_TRUE(h.Run(node));
//   EXPECT_EQ(h.Only("out"), Json(1.0));

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/store/store.h"
#include "pkg/utils/json.h"
#include "pkg/utils/mutex.h"

namespace quelta::nodes::testing {

// One emission: the port and the envelope.
struct Emitted {
  std::string Port;
  data::Envelope Env;
  const Json& Data() const { return Env.GetData(); }
};

// The context of one execution and the emissions it captured. Not shared
// between threads (the output function locks nothing).
struct NodeHarness {
  nodespec::TNodeRunContext Ctx;
  std::shared_ptr<std::vector<Emitted>> Outputs = std::make_shared<std::vector<Emitted>>();
  // The engine lock the context points to (heap-held, so the harness moves).
  std::shared_ptr<utils::SharedMutex> Lock = std::make_shared<utils::SharedMutex>();

  // Config and input as JSON values (the input goes through FromJsonInterface,
  // as the engine's envelopes do); empty stores named as the engine names them.
  explicit NodeHarness(Json config = Json::object(), Json input = Json::object()) {
    Ctx.Config = nodespec::TNodeConfig(std::move(config));
    Ctx.InputKey = "in";
    SetInput(input);
    nodespec::TEngineContext& e = Ctx.EngineCtx;
    e.EngineLock = Lock.get();
    e.StoreMeta = std::make_shared<store::Store>(store::NewStore("meta"));
    e.StoreVars = std::make_shared<store::Store>(store::NewStore("vars"));
    e.StoreData = std::make_shared<store::Store>(store::NewStore("data"));
    e.StoreWeb = std::make_shared<store::Store>(store::NewStore("web"));
    e.StoreBrand = std::make_shared<store::Store>(store::NewStore("brand"));
    auto outputs = Outputs;
    Ctx.OutputFn = [outputs](const std::string& port, const data::Envelope& env) {
      outputs->push_back({port, env});
    };
  }

  void SetInput(const Json& input) { Ctx.InputEnv = data::FromJsonInterfaceMustParse(data::kOriginFlow, input); }
  // Input from raw JSON text (keeps its byte size).
  void SetInputText(std::string text) { Ctx.InputEnv = data::FromJsonBytes(data::kOriginFlow, std::move(text)).value(); }

  nodespec::TEngineContext& Engine() { return Ctx.EngineCtx; }

  // Runs one execution with a copy of the context.
  Result<void> Run(nodespec::INode& node) { return node.RunWithContext(Ctx); }

  // The data of the one emission, which must have gone to `port` and be a new
  // envelope of origin "node".
  Json Only(const std::string& port) const {
    EXPECT_EQ(Outputs->size(), 1u);
    if (Outputs->size() != 1) return Json("<no single emission>");
    const Emitted& e = Outputs->front();
    EXPECT_EQ(e.Port, port);
    EXPECT_EQ(e.Env.Origin, data::kOriginNode);
    EXPECT_NE(e.Env.Id, Ctx.InputEnv.Id);
    return e.Data();
  }

  // A value of the data store copy, or a marker text when it is absent.
  Json DataValue(const std::string& key) const {
    const Json* v = Ctx.EngineCtx.StoreData->Find(key);
    return v ? *v : Json("<absent>");
  }

};

// Reads JSON text that the test knows to be valid.
inline Json J(std::string_view text) { return utils::ReadJson(text).value(); }

// A configuration and the text CheckConfig refuses it with ("" = accepted).
struct ConfigCase {
  Json config;
  const char* want;
};

// Checks each case's configuration with `node` and compares the outcome.
inline void ExpectConfigChecks(const nodespec::INode& node, std::span<const ConfigCase> cases) {
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.config.dump().substr(0, 80));
    Result<void> r = node.CheckConfig(nodespec::TNodeConfig{c.config});
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

}  // namespace quelta::nodes::testing
