// The validation rules of the save hooks, without a database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_link.h"
#include "pkg/db/schema_variables.h"

namespace quelta::db {
namespace {

using namespace std::chrono;

// Success maps to the empty string, so one expected string per case covers both outcomes: ""
// demands success, anything else demands exactly that message.
std::string ErrorOf(const Result<void>& r) { return r ? "" : r.error().message; }

// Absent and empty both pass as no retention set. The minimum is inclusive and compared as a
// length of time, not as text: 10m and 600s are the same bound and pass, 9m59s is 599 seconds and
// fails. A negative duration such as -1h still parses, so it gets the minimum's message, while a
// number without a unit is a parse error.
TEST(ValidateEventRetention, Table) {
  struct Case {
    std::optional<std::string> retention;
    std::string error;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"10m", ""},
      {"600s", ""},
      {"2h", ""},
      {"9m59s", "event retention must be at least 10 minutes"},
      {"-1h", "event retention must be at least 10 minutes"},
      {"ten minutes", "invalid event retention duration"},
      {"10", "invalid event retention duration"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ValidateEventRetention(c.retention)), c.error) << c.retention.value_or("<absent>");
}

// The case without name and type breaks two rules at once and expects the name's message, which
// pins the order of those two checks. Both ends of the priority range are inclusive, so each end
// is tested with the last value that passes and the first that fails.
TEST(SchemaTriggerEventValidate, RulesInOrder) {
  const SchemaTriggerEvent valid{.Name = "n", .EventType = "flow.done", .FlowID = Uuid::NewV4()};
  struct Case {
    const char* what;
    void (*change)(SchemaTriggerEvent&);
    std::string error;
  } cases[] = {
      {"valid", [](SchemaTriggerEvent&) {}, ""},
      {"no name and no type", [](SchemaTriggerEvent& t) { t.Name = t.EventType = ""; }, "name is required"},
      {"no type", [](SchemaTriggerEvent& t) { t.EventType = ""; }, "event type is required"},
      {"priority -1000", [](SchemaTriggerEvent& t) { t.Priority = -1000; }, ""},
      {"priority 1000", [](SchemaTriggerEvent& t) { t.Priority = 1000; }, ""},
      {"priority -1001", [](SchemaTriggerEvent& t) { t.Priority = -1001; }, "priority should be between -1000 and 1000"},
      {"priority 1001", [](SchemaTriggerEvent& t) { t.Priority = 1001; }, "priority should be between -1000 and 1000"},
      {"no flow", [](SchemaTriggerEvent& t) { t.FlowID = Uuid(); }, "target flow is required"},
      {"short retention", [](SchemaTriggerEvent& t) { t.EventRetention = "5m"; }, "event retention must be at least 10 minutes"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so a field cleared by one case cannot cause the error of the
    // next.
    auto t = valid;
    c.change(t);
    EXPECT_EQ(ErrorOf(t.Validate()), c.error) << c.what;
  }
}

// Cron is required only while Once is false, so the case that sets Once and clears Cron must pass.
// The message for a missing flow differs from the one SchemaTriggerEvent gives, and both are
// compared word for word.
TEST(SchemaTriggerScheduleValidate, RulesInOrder) {
  const SchemaTriggerSchedule valid{.Name = "n", .FlowID = Uuid::NewV4(), .Cron = "*/5 * * * *"};
  struct Case {
    const char* what;
    void (*change)(SchemaTriggerSchedule&);
    std::string error;
  } cases[] = {
      {"valid", [](SchemaTriggerSchedule&) {}, ""},
      {"no name", [](SchemaTriggerSchedule& t) { t.Name = ""; }, "name is required"},
      {"no flow", [](SchemaTriggerSchedule& t) { t.FlowID = Uuid(); }, "FlowID is required"},
      {"recurring without cron", [](SchemaTriggerSchedule& t) { t.Cron = ""; }, "cron is required for recurring triggers"},
      {"once without cron", [](SchemaTriggerSchedule& t) { t.Cron = "", t.Once = true; }, ""},
      {"bad retention", [](SchemaTriggerSchedule& t) { t.EventRetention = "soon"; }, "invalid event retention duration"},
  };
  for (const auto& c : cases) {
    auto t = valid;
    c.change(t);
    EXPECT_EQ(ErrorOf(t.Validate()), c.error) << c.what;
  }
}

TEST(SchemaTriggerScheduleShouldSchedule, FirstMatchingRuleDecides) {
  // A fixed instant, 2025-06-01 12:00, handed to ShouldSchedule as an argument. The edges are
  // therefore exact: a start at 13:00:00 is accepted and one at 13:00:01 is refused.
  const auto now = utils::TimePoint{sys_days{2025y / 6 / 1} + 12h};
  const SchemaTriggerSchedule base{.Id = Uuid::NewV4(), .Name = "nightly", .Active = true, .Cron = "0 0 * * *"};
  struct Case {
    const char* what;
    // The current time comes in as a parameter because a lambda that captured it would not convert
    // to a plain function pointer.
    void (*change)(SchemaTriggerSchedule&, utils::TimePoint);
    bool want;
    // Empty for an accepted trigger, but also for a refusal that gives no reason (no id, inactive,
    // deleting), so the result and the text are checked separately.
    std::string why;
  } cases[] = {
      {"active cron", [](SchemaTriggerSchedule&, utils::TimePoint) {}, true, ""},
      {"no id", [](SchemaTriggerSchedule& t, utils::TimePoint) { t.Id = Uuid(); }, false, ""},
      {"inactive", [](SchemaTriggerSchedule& t, utils::TimePoint) { t.Active = false; }, false, ""},
      {"deleting", [](SchemaTriggerSchedule& t, utils::TimePoint) { t.IsDeleting = true; }, false, ""},
      {"no cron, not once", [](SchemaTriggerSchedule& t, utils::TimePoint) { t.Cron = ""; }, false,
       "[ShouldSchedule] trigger nightly is not once and has no cron"},
      {"once that ran, window open",
       [](SchemaTriggerSchedule& t, utils::TimePoint n) {
         // The expiry lies an hour ahead, so it cannot be what refuses the trigger; the earlier
         // run alone has to. Once must be set along with the cleared Cron, or the rule about a
         // missing cron would apply.
         t.Cron = "", t.Once = true, t.TsLastRun = n - 1h, t.RunBeforeTs = n + 1h;
       },
       false, "[ShouldSchedule] trigger nightly is once and has already run"},
      {"start exactly an hour ahead", [](SchemaTriggerSchedule& t, utils::TimePoint n) { t.RunAfterTs = n + 1h; }, true, ""},
      {"start more than an hour ahead",
       [](SchemaTriggerSchedule& t, utils::TimePoint n) { t.RunAfterTs = n + 1h + 1s; }, false,
       "[ShouldSchedule] trigger nightly run after is more than an hour away"},
      {"expiry equal to now", [](SchemaTriggerSchedule& t, utils::TimePoint n) { t.RunBeforeTs = n; }, true, ""},
      {"expiry lapsed", [](SchemaTriggerSchedule& t, utils::TimePoint n) { t.RunBeforeTs = n - 1s; }, false,
       "[ShouldSchedule] trigger nightly expiry lapsed"},
  };
  for (const auto& c : cases) {
    auto t = base;
    c.change(t, now);
    // Declared anew for each case, so a reason left by an earlier refusal cannot show up in a
    // later one.
    std::string why;
    EXPECT_EQ(t.ShouldSchedule(now, &why), c.want) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST(SchemaVariablesValidateKey, Pattern) {
  // The doubled backslash is C++ escaping; the message itself holds a single one before the
  // hyphen. The cases of 255 and 256 characters test the upper length, the empty key the lower.
  const std::string error = "variable key must match pattern: ^[a-zA-Z0-9_\\-]{1,255}$";
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {{"api_KEY-2", true}, {std::string(255, 'k'), true}, {std::string(256, 'k'), false},
               {"", false},         {"a.b", false},                {"naïve", false},
               {"a b", false}};
  for (const auto& c : cases) {
    SchemaVariables v{.Key = c.key};
    EXPECT_EQ(ErrorOf(v.validateKey()), c.ok ? "" : error) << c.key;
  }
}

}  // namespace
}  // namespace quelta::db

namespace quelta::db {
namespace {

TEST(RecordJson, BodiesDecodeAndAnswersEncodeWithTheirKeys) {
  auto t = utils::ParseRecord<SchemaTriggerEvent>(
      R"({"name":"n","event_type":"flow.done","priority":5,"flow_id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8",)"
      R"("event_retention":"1h","ts_last_run":null})");
  ASSERT_TRUE(t) << t.error().message;
  // The body gives the id in upper case; it must parse and come back in lower case.
  EXPECT_EQ(t->FlowID.ToString(), "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(t->EventRetention, std::optional<std::string>("1h"));
  EXPECT_FALSE(t->TsLastRun);
  // A non-empty text that is no UUID makes the codec report a bad value, which fails the whole
  // record. Only the empty text would read as the zero UUID.
  EXPECT_FALSE(utils::ParseRecord<SchemaTriggerEvent>(R"({"flow_id":"nope"})"));

  // An unloaded flow member is written as a full zero record; raw JSON verbatim.
  SchemaWebhook hook{.Key = "k", .Output = "none"};
  auto json = utils::EncodeRecord(hook);
  ASSERT_TRUE(json);
  // Matching from the start of the text also pins the order of the keys, and shows that zero ids
  // are written out in full.
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"id":"00000000-0000-0000-0000-000000000000","key":"k",)"
                                           R"("flow_id":"00000000-0000-0000-0000-000000000000","flow":{"id":)"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("definition":null,)"));

  // The spaces and the order of b before a must survive, because the codec appends the stored text
  // without parsing it. Here the flow that is not loaded is written as null, unlike the webhook's.
  SchemaFlowActive active{.Definition = {R"({"b": [1, 2], "a": "x"})"}};
  auto active_json = utils::EncodeRecord(active);
  ASSERT_TRUE(active_json);
  EXPECT_THAT(*active_json, ::testing::HasSubstr(R"("flow":null,"mode":"","definition":{"b": [1, 2], "a": "x"},)"));
}

}  // namespace
}  // namespace quelta::db
