/*
 * Pins the order of the checks in Validate and the exact JSON text of a request, then reads a
 * request back and compares it as a whole.
 */
#include "pkg/nodespec/schedule.h"

#include <gtest/gtest.h>

namespace quelta::nodespec {
namespace {

TEST(ScheduleRequest, ValidateChecksInOrder) {
  auto req = [](std::string flow, std::string name, std::string desc, std::string input) {
    TScheduleRequest r;
    r.FlowId = std::move(flow);
    r.Name = std::move(name);
    r.Desc = std::move(desc);
    r.InputJson = std::move(input);
    return r;
  };
  struct Case {
    TScheduleRequest r;
    std::string error;  // empty: valid
  };
  // The first two cases sit exactly on the limit of 255. Several later ones break more than one
  // rule at once, which is what proves the order: with no flow, no name and the input "{", only
  // the missing target is reported.
  const Case cases[] = {
      {req("f", std::string(255, 'n'), "", ""), ""},
      {req("f", "n", std::string(255, 'd'), R"({"a":[1]})"), ""},
      {req("", "", "", "{"), "no target flow specified"},
      {req("f", "", "", "{"), "name is required"},
      {req("f", std::string(256, 'n'), std::string(256, 'd'), "{"), "name must be 255 characters or less"},
      {req("f", "n", std::string(256, 'd'), "{"), "desc must be 255 characters or less"},
      {req("f", "n", "", R"({"a":)"), "input JSON contains invalid JSON"},
      {req("f", "n", "", "not json"), "input JSON contains invalid JSON"},
  };
  for (const Case& c : cases) {
    auto ok = c.r.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message;
    } else {
      // An assertion that stops the test, because error() must not be read from a success.
      ASSERT_FALSE(ok) << c.error;
      EXPECT_EQ(ok.error().message, c.error);
    }
  }
}

TEST(ScheduleRequest, JsonForm) {
  TScheduleRequest r;
  r.FlowId = "f";
  r.Name = "n";
  r.InputJson = "{}";
  r.DisableOkEvents = true;
  const std::string text = ToJson(r);
  EXPECT_EQ(text,
            R"({"flowId":"f","name":"n","desc":"","runAfterTs":null,"runBeforeTs":null,"inputJson":"{}",)"
            R"("sourceFlowId":"","eventRetention":"","disableOkEvents":true,"disableErrorEvents":false})");
  // The quarter second shows that fractions survive the round trip; RunBeforeTs stays unset, so a
  // null time is read back too.
  r.RunAfterTs = utils::ParseTime("2024-03-01T10:15:30.25Z").value();
  auto back = ScheduleRequestFromJson(ToJson(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace quelta::nodespec
