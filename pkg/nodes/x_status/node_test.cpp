/*
 * Tests the status node without an engine: configuration rules through a table, and runs through a
 * harness whose SetStatus only writes down its arguments. A run is judged by its result and by two
 * records, the calls and the outputs, which tell a node that refused before acting from one that
 * acted and then failed.
 */
#include "pkg/nodes/x_status/node.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_status {
namespace {

using testing::ConfigCase;
using testing::ExpectConfigChecks;
using testing::J;
using testing::NodeHarness;

// Each SetStatus call, as (status, message, http).
using Call = std::tuple<std::string, std::string, std::string>;

struct StatusHarness : NodeHarness {
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  explicit StatusHarness(Json config) : NodeHarness(std::move(config), J(R"({"x":1})")) {
    // The callback shares ownership of the list through its own copy of the pointer and does not
    // capture the harness.
    auto c = calls;
    Engine().SetStatus = [c](const std::string& s, const std::string& m, const std::string& h) {
      c->emplace_back(s, m, h);
    };
  }
};

// Several codes are built to fail at one particular step. The 20-digit one overflows 64 bits, so
// it counts as no number and does not reach the length rule; "099" and "+20" are numbers of three
// characters and fall at the first character. "OK" is the option's label, not its value, and the
// comparison is case-sensitive.
TEST(StatusCheckConfigTest, Rules) {
  const ConfigCase cases[] = {
      {Json::object(), ""},
      {J(R"({"status":"ok","message":"fine","http_status":"204"})"), ""},
      {J(R"({"status":"not-ok","http_status":"${vars:code}"})"), ""},
      {J(R"({"status":7})"), ""},  // not text: reads as "unknown"
      {J(R"({"status":""})"), "status is required"},
      {J(R"({"status":"OK"})"), "status must be one of: ok, not-ok, unknown"},
      {Json{{"message", std::string(255, 'm')}}, ""},
      {Json{{"message", std::string(256, 'm')}}, "message cannot exceed 255 characters"},
      {J(R"({"http_status":""})"), ""},
      {J(R"({"http_status":"${"})"), "HTTP Response Status Code must be a number (if not an expression)"},
      {J(R"({"http_status":"abc"})"), "HTTP Response Status Code must be a number (if not an expression)"},
      {J(R"({"http_status":"2000"})"), "HTTP Response Status Code must be 3 digits"},
      {J(R"({"http_status":"301"})"), "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges"},
      {J(R"({"http_status":"600"})"), "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges"},
      {J(R"({"http_status":"099"})"), "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges"},
      {J(R"({"http_status":"+20"})"), "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges"},
      {J(R"({"http_status":"99999999999999999999"})"),
       "HTTP Response Status Code must be a number (if not an expression)"},
      {J(R"({"http_status":"404"})"), ""},
      {J(R"({"http_status":"599"})"), ""},
  };
  Node node;
  ExpectConfigChecks(node, cases);
}

TEST(StatusRunTest, SetsStatusAndForwardsInput) {
  // CheckConfig would refuse "0200" for its four characters; the run accepts it because it reads
  // as 200.
  StatusHarness h(J(R"({"status":"not-ok","message":"bad order","http_status":"0200"})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  // The HTTP status goes on as the text read.
  EXPECT_EQ(*h.calls, (std::vector<Call>{{"not-ok", "bad order", "0200"}}));
  EXPECT_EQ(h.Only("out"), J(R"({"x":1})"));
}

TEST(StatusRunTest, DefaultsToUnknownWithoutStatusKey) {
  StatusHarness h(Json::object());
  Node node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_EQ(*h.calls, (std::vector<Call>{{"unknown", "", ""}}));
}

TEST(StatusRunTest, EmptyStatusSkipsTheFacility) {
  // CheckConfig refuses this configuration, but the run treats it as nothing to report and still
  // forwards its input.
  StatusHarness h(J(R"({"status":""})"));
  Node node;
  ASSERT_TRUE(h.Run(node));
  EXPECT_TRUE(h.calls->empty());
  EXPECT_EQ(h.Only("out"), J(R"({"x":1})"));
}

// 199 and 600 lie just outside the accepted span; 301 lies inside 200-599 and so gets the longer
// message.
TEST(StatusRunTest, RefusesBadHttpStatusAfterSubstitution) {
  struct Case {
    const char* http;
    const char* want;
  } cases[] = {
      {"301", "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges (not 3XX)"},
      {"word", "http_status must be a number"},
      {"199", "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges"},
      {"600", "HTTP Response Status Code must be in the 2XX, 4XX or 5XX ranges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    StatusHarness h(Json{{"status", "ok"}, {"http_status", c.http}});
    Node node;
    Result<void> r = h.Run(node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // The code is checked before anything is reported or emitted, so a refusal must leave both
    // records empty.
    EXPECT_TRUE(h.calls->empty());
    EXPECT_TRUE(h.Outputs->empty());
  }
}

TEST(StatusRunTest, FailsWithoutFacility) {
  // The plain harness is used because StatusHarness would supply SetStatus; the node must fail
  // even when no status is configured.
  NodeHarness h(Json::object());
  Node node;
  Result<void> r = h.Run(node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "engine context does not support SetStatus");
}

TEST(StatusSpecTest, FieldsAndOptions) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "status--0");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph);
  EXPECT_FALSE(spec.ModeWeb);
  const nodespec::TField& status = spec.Fields.at("status");
  EXPECT_EQ(status.ValueType, "options");
  EXPECT_EQ(status.DefaultValue, Json("unknown"));
  EXPECT_TRUE(status.IsRequired);
  // Ends the test on a mismatch, as the lines below index into the options.
  ASSERT_EQ(status.Options.size(), 3u);
  EXPECT_EQ(status.Options[1].Name, "Not OK");
  EXPECT_EQ(status.Options[1].Value, "not-ok");
  EXPECT_EQ(spec.Fields.at("http_status").Order, 15);
  EXPECT_EQ(spec.Fields.at("message").Order, 10);
}

}  // namespace
}  // namespace quelta::nodes::x_status
