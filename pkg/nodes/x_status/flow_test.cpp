// Status and output nodes choosing what a run reports: the last status call
// decides status and message, an earlier HTTP status stays, and the output
// node's envelope is preferred to the unconnected ports' outputs.

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/engine2/engine.h"
#include "pkg/engine2/meta_keys.h"
#include "pkg/engine2/test_flows.h"

namespace quelta::nodes::x_status {
namespace {

using engine2::testing::Conn;
using engine2::testing::GraphFlow;
using engine2::testing::kFlowA;

flow::TNode node(std::string id, std::string type, Json config = Json::object()) {
  flow::TNode n = engine2::testing::Node(std::move(id), Json::array(), std::move(type));
  n.Config = std::move(config);
  return n;
}

TEST(StatusOutputFlowTest, LastStatusAndExplicitOutputDecide) {
  auto f = GraphFlow(
      kFlowA,
      {node("head", "passthrough"),
       node("s1", "status", Json{{"status", "not-ok"}, {"message", "first"}, {"http_status", "404"}}),
       node("o", "output", Json{{"input_json", R"({"result":"chosen"})"}}),
       node("s2", "status", Json{{"status", "ok"}, {"message", "second"}})},
      {Conn("head", "out", "s1"), Conn("s1", "out", "o"), Conn("o", "out", "s2")});
  auto e = engine2::Create("webhook", "live");
  ASSERT_TRUE(e->SetFlow(f, registry::Global()));
  ASSERT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"ignored", true}})));
  auto ran = e->Run();
  ASSERT_TRUE(ran) << ran.error().message;

  EXPECT_EQ(e->GetFlowStatus(), "ok");
  EXPECT_EQ(e->GetFlowStatusMessage(), "second");
  EXPECT_EQ(e->GetStores().StoreMeta.GetStringDefault(engine2::kMetaStatusHttp, ""), "404");
  // s2's "out" is unconnected (a flow output too), but the explicit output wins.
  EXPECT_EQ(e->GetFlowOutput().GetData(), (Json{{"result", "chosen"}}));
}

TEST(StatusOutputFlowTest, ValidatorRefusesBadHttpStatus) {
  // "${" alone passes nowhere: the validator refuses it before the run.
  auto refused = GraphFlow(kFlowA, {node("s", "status", Json{{"http_status", "${"}})}, {});
  auto e = engine2::Create("webhook", "live");
  auto set = e->SetFlow(refused, registry::Global());
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("HTTP Response Status Code must be a number (if not an expression)"),
            std::string::npos)
      << set.error().message;
}

TEST(StatusOutputFlowTest, SubstitutedHttpStatusIsCheckedAtRunTime) {
  // The expression passes validation; what it yields is checked when the node runs.
  auto f = GraphFlow(kFlowA, {node("s", "status", Json{{"status", "ok"}, {"http_status", "${in:code}"}})}, {});
  struct Case {
    const char* code;
    const char* wantError;  // "" = the run succeeds
    const char* wantHttp;
  } cases[] = {
      {"301", "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges (not 3XX)", ""},
      {"soon", "http_status must be a number", ""},
      {"0200", "", "0200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = engine2::Create("webhook", "live");
    ASSERT_TRUE(e->SetFlow(f, registry::Global()));
    ASSERT_TRUE(e->SetInput(data::FromJsonInterfaceMustParse(data::kOriginFlow, Json{{"code", c.code}})));
    auto ran = e->Run();
    if (*c.wantError == '\0') {
      ASSERT_TRUE(ran) << ran.error().message;
    } else {
      ASSERT_FALSE(ran);
      EXPECT_NE(ran.error().message.find(c.wantError), std::string::npos) << ran.error().message;
    }
    EXPECT_EQ(e->GetStores().StoreMeta.GetStringDefault(engine2::kMetaStatusHttp, ""), c.wantHttp);
  }
}

}  // namespace
}  // namespace quelta::nodes::x_status
