// Writing and reading the table records against the real schema: the insert and
// read rules, the save hooks, and the lookups built on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "pkg/db/schema_event.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_link.h"
#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/db/schema_user.h"
#include "pkg/db/schema_variables.h"
#include "pkg/db/test_fixture.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using RecordsTest = testing::DbTest;

// Gives an empty string on success, so comparing with an expected message also fails when the call
// was not refused at all.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().message;
}

// Adjacent literals join into one JSON text. The revision test changes this definition step by
// step, so an edit here must be repeated in its steps.
const char* kDefinition =
    R"({"id":"f1","name":"Orders","description":"d","mode":"graph","tags":["a","b"],)"
    R"("nodes":[{"id":"n1","type":"noop","pos":{"x":10,"y":20},"config":{"k":"v"}}]})";

class FlowsTest : public testing::DbTest {
 protected:
  // Stores a flow from its definition alone. Create reads the stored row back into `f`, so the
  // returned record carries the new id and the derived fields. The check is an EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  SchemaFlow SaveFlow(const std::string& definition) {
    SchemaFlow f{.Definition = {definition}};
    auto ok = Create(*pool, f);
    EXPECT_TRUE(ok) << ErrorOf(ok);
    return f;
  }
};

TEST_F(RecordsTest, ZeroValuesWithDefaultsAreLeftOutAndNullsReadAsZero) {
  // The id and the times stay zero, so the insert leaves them out; the values checked next were
  // made by the database and read back by Create.
  SchemaUser user{.Username = "alice", .Password = "secret-1"};
  ASSERT_TRUE(Create(*pool, user));
  EXPECT_FALSE(user.Id.IsZero());
  EXPECT_NE(user.CreatedAt, utils::TimePoint{});
  // The cast turns the boolean into `true`; without it the server would send `t`, as in the event
  // query further down.
  EXPECT_EQ(Scalar("SELECT (name IS NULL AND email IS NULL AND last_login_at IS NULL)::text FROM users"), "true");
  auto read = FindUserByUsername(*pool, "alice");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Id, user.Id);
  EXPECT_EQ(read->Name, "");
  EXPECT_EQ(read->LastLoginAt, utils::TimePoint{});
  // Equality holds because Create keeps the time as the database stored it, not a finer one from
  // the local clock.
  EXPECT_EQ(read->CreatedAt, user.CreatedAt);

  SchemaEvent event{.Kind = "sys", .EventType = "server.started"};
  ASSERT_TRUE(Create(*pool, event));
  // concat_ws drops null arguments, so a null column is tested with IS NULL; selected directly it
  // would vanish and shift the list.
  EXPECT_EQ(Scalar("SELECT concat_ws(',', persistent, handled, data IS NULL, cleanup_at IS NULL, source IS NULL) "
                   "FROM event"),
            "f,f,t,t,t");
  EXPECT_FALSE(event.CleanupAt.has_value());
  EXPECT_TRUE(event.Data.empty());
}

TEST_F(RecordsTest, ZeroValuesWithoutDefaultsAreWrittenAndAbsentJsonIsRefused) {
  // Name and mode come from the definition, so the record needs no other field.
  auto flow = SchemaFlow{.Definition = {R"({"name":"F","mode":"task"})"}};
  ASSERT_TRUE(Create(*pool, flow));
  // revision has no default in flow_active: 0 is stored as given.
  SchemaFlowActive active{.FlowId = flow.Id, .Definition = flow.Definition};
  ASSERT_TRUE(Create(*pool, active));
  EXPECT_EQ(Scalar("SELECT revision FROM flow_active"), "0");
  // A definition of no JSON at all reaches the not-null column as SQL null.
  SchemaFlowArchive archive{.FlowId = flow.Id, .Revision = 1};
  auto refused = Create(*pool, archive);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("SQLSTATE 23502"));
}

// One statement for many rows: the insert rule applies per row and column (the first
// row takes every default, the second sets them), and a bad row stores none.
TEST_F(RecordsTest, CreateAllAppliesTheInsertRulePerRowAndStoresAllOrNone) {
  auto id = Uuid::Parse("6f1c2b1e-8d7a-4c3b-9e5f-0a1b2c3d4e5f");
  ASSERT_TRUE(id);
  // The first row leaves id, source, data and cleanup time at zero, so its tuple contains DEFAULT
  // in their places. The second sets them, so the two tuples of one statement differ in how many
  // parameters they use.
  std::vector<SchemaEvent> rows{
      {.Kind = "usr", .EventType = "first"},
      {.Id = *id, .Kind = "sys", .EventType = "second", .Persistent = true, .Source = "s",
       .Data = {R"({"a":1})"}, .CleanupAt = utils::TimePoint{} + std::chrono::hours(24 * 365 * 60)}};
  auto ok = CreateAll(*pool, rows);
  ASSERT_TRUE(ok) << ErrorOf(ok);
  // For `first`, the three IS NULL tests give t and the last two show that timestamp and id were
  // filled by defaults. For `second`, persistent is t and the IS NULL tests turn to f.
  EXPECT_EQ(Scalar("SELECT string_agg(concat_ws(',', event_type, kind, persistent, source IS NULL, data IS NULL, "
                   "cleanup_at IS NULL, timestamp IS NOT NULL, id IS NOT NULL), ';' ORDER BY event_type) FROM event"),
            "first,usr,f,t,t,t,t,t;second,sys,t,f,f,f,t,t");
  // Finding the row by the chosen id shows that a non-zero id is stored as given although the
  // column has a default.
  EXPECT_EQ(Scalar("SELECT data->>'a' FROM event WHERE id = $1", {id->ToString()}), "1");

  // The first of these rows is valid by itself. It must still be missing afterwards, so the count
  // stays at 2. 22001 is Postgres's code for a text too long for its column.
  std::vector<SchemaEvent> bad{{.Kind = "usr", .EventType = "third"}, {.Kind = "toolong", .EventType = "fourth"}};
  auto refused = CreateAll(*pool, bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("SQLSTATE 22001"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM event"), "2");
  // An empty list returns before any SQL is built; VALUES without a row would be a syntax error.
  EXPECT_TRUE(CreateAll(*pool, std::vector<SchemaEvent>{}));
}

TEST_F(RecordsTest, OptionalsDistinguishAbsentFromEmpty) {
  auto flow = SchemaFlow{.Definition = {R"({"name":"F","mode":"task"})"}};
  ASSERT_TRUE(Create(*pool, flow));
  // An empty text in an optional field is present, so it is stored as an empty string, while
  // `cron` below leaves the same field absent and gets null.
  SchemaTriggerSchedule once{.Name = "once", .FlowID = flow.Id, .Once = true, .EventRetention = ""};
  ASSERT_TRUE(Create(*pool, once));
  SchemaTriggerSchedule cron{.Name = "cron", .FlowID = flow.Id, .Cron = "@every 1m"};
  ASSERT_TRUE(Create(*pool, cron));
  // coalesce makes nulls visible, since concat_ws would skip them. In `once|{}||t|<null>` the gap
  // between the bars is the empty retention, and the unset cron of a one-time schedule is null.
  EXPECT_EQ(Scalar("SELECT string_agg(concat_ws('|', name, flow_input::text, coalesce(event_retention, '<null>'), "
                   "source_flow_id IS NULL, coalesce(cron, '<null>')), ';' ORDER BY name) FROM trigger_schedule"),
            "cron|{}|<null>|t|@every 1m;once|{}||t|<null>");
  // Not set by the test: the zero value was left out of the insert and the column's default was
  // read back.
  EXPECT_EQ(once.FlowInput.text, "{}");
  EXPECT_EQ(once.EventRetention, std::optional<std::string>(""));
  EXPECT_EQ(cron.EventRetention, std::nullopt);
  // A plain field has no absent state, so the null column reads as the zero UUID; the optional
  // time below stays without a value.
  EXPECT_TRUE(once.SourceFlowId.IsZero());
  EXPECT_FALSE(once.TsLastRun.has_value());
}

TEST_F(RecordsTest, UpdatesStampUpdatedAtAndWriteEmptiedTextsAsNull) {
  SchemaVariables v{.Key = "region", .Value = "eu", .Description = "where"};
  ASSERT_TRUE(Create(*pool, v));
  // Kept aside because the update hook overwrites UpdatedAt in the record itself.
  const auto created = v.UpdatedAt;
  v.Description.clear();
  v.Value = "us";
  // The default mode writes every column except id from the record. That is right here because
  // Create has filled `v` from the stored row; a half-filled record would overwrite good values
  // with zeros.
  auto n = Update(*pool, v);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_GT(v.UpdatedAt, created);
  auto read = FindById<SchemaVariables>(*pool, v.Id.ToString());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Value, "us");
  // The stamp was set in the record and not read back by Update, so equality shows that it
  // survives storage without losing digits.
  EXPECT_EQ(read->UpdatedAt, v.UpdatedAt);
  EXPECT_EQ(Scalar("SELECT (description IS NULL)::text FROM variables"), "true");

  // Listed and non-zero updates leave other columns alone.
  SchemaVariables partial{.Id = v.Id, .Key = "region", .Value = "apac"};
  ASSERT_TRUE(Update(*pool, partial, UpdateColumns::Listed({"value"})));
  EXPECT_EQ(Scalar("SELECT concat_ws(',', key, value, is_secret) FROM variables"), "region,apac,f");
  // An update of an id without a row changes nothing and is no error.
  SchemaVariables ghost{.Id = Uuid::NewV4(), .Key = "x", .Value = "y"};
  auto none = Update(*pool, ghost);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(RecordsTest, UserPasswordIsHashedOnCreateOnly) {
  // One case for each refusal: no password, and 73 bytes, one more than the 72 that bcrypt
  // accepts.
  struct Case {
    std::string password;
    std::string error;
  } cases[] = {{"", "cannot create a user with an empty password"},
               {std::string(73, 'p'), "failed to hash password for new user: bcrypt: password length exceeds 72 bytes"}};
  for (const auto& c : cases) {
    SchemaUser user{.Username = "bob", .Password = c.password};
    EXPECT_EQ(ErrorOf(Create(*pool, user)), c.error);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");

  SchemaUser user{.Username = "bobby", .Password = "hunter22"};
  ASSERT_TRUE(Create(*pool, user));
  // Create has replaced the plain text in the record with its hash, so `user.Password` can no
  // longer serve as the login password.
  EXPECT_TRUE(utils::CheckPasswordHash("hunter22", user.Password));
  const std::string hash = user.Password;
  // Recording a login updates the row. If that path hashed the field again, the stored value would
  // be a hash of a hash and the user's password would stop matching.
  ASSERT_TRUE(TouchUserLastLogin(*pool, user));
  auto read = FindUserById(*pool, user.Id.ToString());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Password, hash);
  EXPECT_NE(read->LastLoginAt, utils::TimePoint{});
  EXPECT_EQ(CountUsers(*pool).value(), 1);
  // A second user of the same name is refused by the unique constraint.
  SchemaUser twin{.Username = "bobby", .Password = "other-pw"};
  auto dup = Create(*pool, twin);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
}

TEST_F(RecordsTest, HookRefusalsWriteNothing) {
  auto flow = SchemaFlow{.Definition = {R"({"name":"F","mode":"task"})"}};
  ASSERT_TRUE(Create(*pool, flow));
  // One above the upper limit of 1000, with the other fields valid, so the priority is what gets
  // refused.
  SchemaTriggerEvent trigger{.Name = "t", .EventType = "x", .Priority = 1001, .FlowID = flow.Id};
  EXPECT_EQ(ErrorOf(Create(*pool, trigger)), "priority should be between -1000 and 1000");
  // Once is false, which makes this a recurring schedule, and it has no cron expression.
  SchemaTriggerSchedule schedule{.Name = "s", .FlowID = flow.Id};
  EXPECT_EQ(ErrorOf(Create(*pool, schedule)), "cron is required for recurring triggers");
  // The dot is outside the allowed set of letters, digits, underscore and hyphen.
  SchemaVariables variable{.Key = "a.b", .Value = "v"};
  EXPECT_EQ(ErrorOf(Create(*pool, variable)), "variable key must match pattern: ^[a-zA-Z0-9_\\-]{1,255}$");
  // Counts cannot be negative, so a sum of 0 proves that all three tables are empty.
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM trigger_event) + (SELECT count(*) FROM trigger_schedule) + "
                   "(SELECT count(*) FROM variables)"),
            "0");

  // An update hook refusal leaves the stored row as it was.
  trigger.Priority = 5;
  ASSERT_TRUE(Create(*pool, trigger));
  trigger.Name.clear();
  // The hook fails before the UPDATE is sent, and its message reaches the caller unchanged. The
  // cleared name remains in the record but not in the table.
  EXPECT_EQ(ErrorOf(Update(*pool, trigger)), "name is required");
  EXPECT_EQ(Scalar("SELECT name FROM trigger_event"), "t");
}

TEST_F(RecordsTest, WebhookOutputIsCheckedOnCreateOnly) {
  auto flow = SchemaFlow{.Definition = {R"({"name":"F","mode":"task"})"}};
  ASSERT_TRUE(Create(*pool, flow));
  // The names are case-sensitive: `FLOW` is refused, while `flow` is accepted below.
  for (const char* output : {"", "last", "FLOW"}) {
    SchemaWebhook hook{.Key = "k", .FlowID = flow.Id, .Output = output};
    EXPECT_EQ(ErrorOf(Create(*pool, hook)), "invalid output type") << output;
  }
  SchemaWebhook hook{.Key = "k", .FlowID = flow.Id, .Output = "flow"};
  ASSERT_TRUE(Create(*pool, hook));
  EXPECT_EQ(Scalar("SELECT (auth_token IS NULL)::text FROM webhook"), "true");
  // Create refused this same value a moment ago; the update stores it, so code that reads webhooks
  // must cope with outputs that creation would not allow.
  hook.Output = "last";
  ASSERT_TRUE(Update(*pool, hook));
  auto read = FindWebhookByKey(*pool, "k");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Output, "last");
  EXPECT_FALSE(read->IsOutputFlow());
  auto missing = FindWebhookByKey(*pool, "nope");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message, "record not found");
  // A flow that a webhook points to cannot be deleted.
  auto del = DeleteById<SchemaFlow>(*pool, flow.Id.ToString());
  ASSERT_FALSE(del);
  EXPECT_TRUE(IsConstraintRefusal(del.error()));
}

TEST_F(FlowsTest, CreateDerivesFromTheDefinitionWhateverTheCallerSet) {
  // Name, revision and active flag are set to values that must not survive: the create hook takes
  // the name from the definition, and a new flow starts at revision 1 and inactive.
  SchemaFlow f{.Name = "ignored", .Definition = {kDefinition}, .Revision = 7, .Active = true};
  ASSERT_TRUE(Create(*pool, f));
  EXPECT_EQ(f.Name, "Orders");
  EXPECT_EQ(f.Description, "d");
  EXPECT_EQ(std::string(f.Mode), "graph");
  EXPECT_EQ(f.Revision, 1);
  EXPECT_FALSE(f.Active);
  // Neither the record nor kDefinition supplies a version; this one is filled in during Create.
  EXPECT_EQ(f.DefinitionVersion, "1.2.3");
  // The blank after the comma is how Postgres prints jsonb, so the text was read back from the row
  // and is not the definition's own spelling.
  EXPECT_EQ(f.Tags.text, R"(["a", "b"])");

  // A definition without tags stores JSON null, not the column default.
  auto untagged = SaveFlow(R"({"name":"Untagged","mode":"task"})");
  // jsonb_typeof gives the word `null` for a JSON null but SQL null for a column without a value,
  // so this tells the two apart.
  EXPECT_EQ(Scalar("SELECT jsonb_typeof(tags) FROM flow WHERE id = $1", {untagged.Id.ToString()}), "null");

  // A name that is a number fails while the definition is read; the message points at the field.
  SchemaFlow broken{.Definition = {R"({"name": 5})"}};
  auto refused = Create(*pool, broken);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("name"));
}

TEST_F(FlowsTest, RevisionRisesOnlyWhenTheDefinitionChanges) {
  auto f = SaveFlow(kDefinition);
  // The steps run in order on one record and each is compared with the definition saved before it,
  // so they cannot be reordered. Expected revisions go 1, 2, 3, 4: reformatting keeps the number,
  // while moving a node, changing its configuration, or adding an empty connection list raises it
  // by one.
  struct Step {
    const char* what;
    std::string definition;
    std::int64_t revision;
  } steps[] = {
      {"whitespace and key order",
       R"({ "nodes":[{"config":{"k":"v"},"pos":{"y":20,"x":10},"type":"noop","id":"n1"}],
            "tags":["a","b"], "mode":"graph","description":"d","name":"Orders","id":"f1" })",
       1},
      {"node moved", R"({"id":"f1","name":"Orders","description":"d","mode":"graph","tags":["a","b"],)"
                     R"("nodes":[{"id":"n1","type":"noop","pos":{"x":11,"y":20},"config":{"k":"v"}}]})",
       2},
      {"configuration changed", R"({"id":"f1","name":"Orders","description":"d","mode":"graph","tags":["a","b"],)"
                                R"("nodes":[{"id":"n1","type":"noop","pos":{"x":11,"y":20},"config":{"k":"w"}}]})",
       3},
      {"absent list against empty list", R"({"id":"f1","name":"Orders","description":"d","mode":"graph","tags":["a","b"],)"
                                         R"("nodes":[{"id":"n1","type":"noop","pos":{"x":11,"y":20},"config":{"k":"w"}}],)"
                                         R"("connections":[]})",
       4},
  };
  for (const auto& s : steps) {
    f.Definition.text = s.definition;
    auto n = Update(*pool, f);
    ASSERT_TRUE(n) << s.what << ": " << n.error().message;
    // The new revision must be in the caller's record as well as in the row, otherwise the next
    // save from this record would start from an old number.
    EXPECT_EQ(f.Revision, s.revision) << s.what;
    EXPECT_EQ(Scalar("SELECT revision FROM flow WHERE id = $1", {f.Id.ToString()}), std::to_string(s.revision))
        << s.what;
  }
}

TEST_F(FlowsTest, ConcurrentSavesEachRaiseTheRevision) {
  const auto f = SaveFlow(kDefinition);
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  // `i` is captured by value because the loop changes it while the threads run; `f`, shared by
  // reference, is const and copied by each thread.
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([&, i] {
      SchemaFlow copy = f;
      // Node positions run from 100 to 107, so whatever the order, each save differs from the one
      // before it and has to raise the revision.
      copy.Definition.text = R"({"name":"Orders","mode":"graph","nodes":[{"id":"n1","pos":{"x":)" +
                             std::to_string(100 + i) + "}}]}";
      if (!Update(*pool, copy)) ++failures;
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The flow starts at 1 and eight saves add one each. If two savers could read the same current
  // revision, both would write the same next number and the result would fall short of 9.
  EXPECT_EQ(Scalar("SELECT revision FROM flow WHERE id = $1", {f.Id.ToString()}), "9");
}

TEST_F(FlowsTest, UpdateOfAMissingRowIsRefused) {
  // Unlike a variable, for which a missing row merely gives 0, a flow is compared with its stored
  // row before it is written, so without that row the update fails.
  SchemaFlow ghost{.Id = Uuid::NewV4(), .Definition = {kDefinition}};
  EXPECT_EQ(ErrorOf(Update(*pool, ghost)),
            "could not find current record for flow " + ghost.Id.ToString() + ": ");
}

TEST_F(FlowsTest, ActiveRowTakesItsModeFromTheDefinitionAndLookupsFindIt) {
  auto f = SaveFlow(kDefinition);
  // The mode `web` contradicts the definition, which says graph; the definition wins.
  SchemaFlowActive active{.FlowId = f.Id, .Mode = flow::TFlowMode("web"), .Definition = f.Definition, .Revision = 1};
  ASSERT_TRUE(Create(*pool, active));
  EXPECT_EQ(std::string(active.Mode), "graph");
  // A second active row for the flow is skipped, as activation asks.
  SchemaFlowActive again{.FlowId = f.Id, .Definition = f.Definition, .Revision = 2};
  // The conflict on the flow gives false instead of an error, and the stored revision stays 1
  // rather than becoming 2.
  EXPECT_EQ(CreateIfAbsent(*pool, again).value(), false);
  EXPECT_EQ(Scalar("SELECT revision FROM flow_active"), "1");
  auto read = FindFlowActiveByFlowId(*pool, f.Id.ToString());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Id, active.Id);
  EXPECT_TRUE(IsNotFound(FindFlowActiveByFlowId(*pool, Uuid::NewV4().ToString()).error()));
  // An id that is no UUID names no row (the database is not asked to read it);
  // another spelling of a UUID names its row.
  for (const std::string& id : std::vector<std::string>{"not-a-uuid", "1; DELETE FROM flow", "", f.Id.ToString() + "0"}) {
    // FindFlowById, FindFlowActiveByFlowId and DeleteById must agree on such ids: the lookups
    // report a missing row and the delete reports 0, so callers need no separate check of the id's
    // form.
    auto missing = FindFlowById(*pool, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(IsNotFound(missing.error())) << id << ": " << missing.error().message;
    EXPECT_TRUE(IsNotFound(FindFlowActiveByFlowId(*pool, id).error())) << id;
    EXPECT_EQ(DeleteById<SchemaFlow>(*pool, id).value(), 0) << id;
  }
  std::string upper = f.Id.ToString();
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper case and braces are another spelling of the same UUID; it is brought to its canonical
  // form before the query.
  EXPECT_EQ(FindFlowById(*pool, "{" + upper + "}").value().Id, f.Id);
  // Column names become part of the SQL text and cannot be parameters, so Find compares them with
  // the declared columns and refuses an unknown one before it sends anything.
  EXPECT_EQ(FindFlowById(*pool, f.Id.ToString(), {"name", "1; DROP TABLE flow"}).error().message,
            "table flow has no column 1; DROP TABLE flow");

  // The last argument names a flow to leave out of the search. With its own id, a flow may keep
  // its name when saved again; an empty id leaves none out.
  EXPECT_TRUE(FlowNameExists(*pool, "Orders", "").value());
  EXPECT_FALSE(FlowNameExists(*pool, "Orders", f.Id.ToString()).value());
  EXPECT_FALSE(FlowNameExists(*pool, "Other", "").value());

  // Deleting the flow takes its active row with it.
  EXPECT_EQ(DeleteById<SchemaFlow>(*pool, f.Id.ToString()).value(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM flow_active"), "0");
}

TEST_F(FlowsTest, TriggersComeWithTheirFlowSummary) {
  auto f = SaveFlow(kDefinition);
  SchemaTriggerSchedule s{.Name = "b", .FlowID = f.Id, .Active = true, .Cron = "@every 1m"};
  ASSERT_TRUE(Create(*pool, s));
  // A one-time schedule that has already run, which makes it the one row that DbExpireSchedules
  // should change. The recurring `b` stays active and is alone in the list below.
  SchemaTriggerSchedule done{.Name = "a", .FlowID = f.Id, .Active = true, .Once = true,
                             .TsLastRun = utils::TimePoint{std::chrono::seconds(1)}};
  ASSERT_TRUE(Create(*pool, done));
  EXPECT_EQ(DbExpireSchedules(*pool).value(), 1);
  auto active = ListActiveScheduleTriggers(*pool);
  ASSERT_TRUE(active) << active.error().message;
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Flow.Name, "Orders");
  EXPECT_EQ((*active)[0].Flow.Revision, 1);
  EXPECT_TRUE((*active)[0].Flow.Definition.empty());  // not among the sync columns

  // The record's JSON form carries the flow member and raw JSON verbatim.
  auto json = utils::EncodeRecord((*active)[0]);
  ASSERT_TRUE(json);
  // The nested flow sits under `flow` with id first and name second; this match fixes the member
  // order as well as the values.
  EXPECT_THAT(*json, HasSubstr(R"("flow":{"id":")" + f.Id.ToString() + R"(","name":"Orders")"));
  // A plain UUID without a value is written as the zero UUID, while an absent optional time is
  // written as null.
  EXPECT_THAT(*json, HasSubstr(R"("flow_input":{},"source_flow_id":"00000000-0000-0000-0000-000000000000")"));
  EXPECT_THAT(*json, HasSubstr(R"("run_after_ts":null)"));
}

TEST_F(RecordsTest, EventTriggerStatisticsAndDeactivation) {
  auto flow = SchemaFlow{.Definition = {R"({"name":"F","mode":"task"})"}};
  ASSERT_TRUE(Create(*pool, flow));
  SchemaTriggerEvent low{.Name = "low", .Active = true, .EventType = "e", .Priority = 1, .FlowID = flow.Id};
  // Created after `low`, so finding it first in the list shows ordering by priority and not by
  // insertion.
  SchemaTriggerEvent high{.Name = "high", .Active = true, .EventType = "e", .Priority = 9, .FlowID = flow.Id};
  ASSERT_TRUE(Create(*pool, low));
  ASSERT_TRUE(Create(*pool, high));
  auto list = ListActiveEventTriggers(*pool);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "high");

  const auto ran = utils::TimePoint{std::chrono::microseconds(1717243200123456)};
  // Each call returns the number of rows changed: 1 for a known trigger, and 0 without an error
  // for the unknown id below.
  EXPECT_EQ(UpdateEventTriggerRun(*pool, low.Id, ran, 12.5, "").value(), 1);
  EXPECT_EQ(DisableEventTrigger(*pool, high.Id, "flow invalid").value(), 1);
  EXPECT_EQ(DisableEventTrigger(*pool, Uuid::NewV4(), "gone").value(), 0);
  auto read = FindById<SchemaTriggerEvent>(*pool, low.Id.ToString());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->TsLastRun, ran);  // timestamp without time zone, read as UTC
  // 12.5 has an exact binary form, so comparing floating-point values for equality is sound here.
  EXPECT_EQ(read->LastRunDurationMs, 12.5);
  // `high` was switched off above, so `low` is the one left.
  EXPECT_EQ(ListActiveEventTriggers(*pool)->size(), 1u);
}

TEST_F(RecordsTest, VariablesAsMap) {
  // Inserted in reverse order; std::map sorts by key, so the result does not depend on the order
  // of the rows.
  for (auto [k, v] : {std::pair{"b", "2"}, {"a", "1"}}) {
    SchemaVariables var{.Key = k, .Value = v};
    ASSERT_TRUE(Create(*pool, var));
  }
  auto vars = GetVarsAsMap(pool.get());
  ASSERT_TRUE(vars);
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Without a database handle the result is an empty map, not an error, so callers must not take
  // an empty map as proof that the table was read.
  EXPECT_TRUE(GetVarsAsMap(nullptr).value().empty());
  // Removing the table forces a database error. The rest of the message is the server's text, so
  // the check below covers just the prefix.
  ASSERT_TRUE(pool->Exec("DROP TABLE variables"));
  auto failed = GetVarsAsMap(pool.get());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, StartsWith("[db.GetVarsAsMap] failed: "));
}

}  // namespace
}  // namespace quelta::db
