// The event-trigger and schedule-trigger endpoints against the real program: every
// refusal with its status and text, the list orders and the once-off limit, reads,
// updates and deletes, and failed queries answered as failures.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// Trigger requests go through the admin API and their answers are compared by status and exact
// text, with SQL used to see what was stored or to prepare rows the API would not give. Three
// flows, one per mode, are created once and shared, as are the trigger tables, so rows outlive the
// test that made them. `CreateRefusals` counts rows and needs to run before the tests that leave
// triggers behind; the list tests pick out their own rows by name prefix. This id is a well-formed
// uuid that belongs to no flow or trigger, unlike "nope", which is no uuid at all.
constexpr const char* kNoFlow = "5b0f0f0e-1111-4222-8333-444455556666";

// One request of a table of cases and the answer it must get.
struct Call {
  std::string name, path;
  Json body;
  long want_status;
  // Compared byte for byte: JSON errors are built with `ApiError`, while plain texts such as "Not
  // Found" are written out.
  std::string want_body;
};

// The array is taken by reference so its length is deduced. The checks do not stop the loop: a
// failing row is named by its trace and the rows after it still run.
template <size_t N>
void ExpectAnswers(const std::string& method, const Call (&calls)[N]) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Api(method, c.path, c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
  }
}

class TriggerEndpoints : public E2eTest {
 protected:
  // The flows are created but not activated here; the triggers below are accepted on them all the
  // same. Without a database the ids stay empty.
  static void SetUpTestSuite() {
    if (!testing::TestDatabase::available()) return;
    task_ = CreateFlow(TaskFlow("te-task", Json::array({JsNode("n1", "$out = 1;", "l1", 1)})));
    graph_ = CreateFlow(GraphFlow("te-graph", Json::array({JsNode("n1", "$out = 1;")}), {}));
    web_ = CreateFlow(WebFlow("te-web"));
  }

  // Creates through the API; gives the answer's record.
  static Json Made(const std::string& path, const Json& body) {
    // A fatal assertion is not possible in a function that returns a value, so a refusal is noted
    // and its body still handed back.
    HttpResponse r = Api("POST", path, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return BodyJson(r);
  }

  // Keeps the order of the list, so a test can check sorting while ignoring triggers other tests
  // left.
  static std::vector<std::string> Names(const Json& list, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : list)
      if (t["name"].get<std::string>().starts_with(prefix)) out.push_back(t["name"]);
    return out;
  }

  static inline std::string task_, graph_, web_;
};

TEST_F(TriggerEndpoints, CreateRefusals) {
  // Must exist before the table runs, since the duplicate-name row collides with it. It is not
  // deleted afterwards, which is why the count below leaves it out.
  Made("/schedule", {{"name", "te-taken"}, {"flow_id", task_}, {"cron", "@every 1m"}});
  // Rows with more than one fault pin the order of the checks: a taken name with an unknown flow
  // and no cron reports the name, and a missing name is reported before a missing type. Limits are
  // tried from just outside or below: priority 1001 against 1000, 5m against 10 minutes, 3s
  // against 5 seconds. The retention row is once-off, so the missing cron does not answer first.
  const Call cases[] = {
      {"event: no such flow", "/events/trigger", {{"name", "c"}, {"event_type", "x"}, {"flow_id", kNoFlow}}, 422,
       ApiError("Flow not found")},
      {"event: no flow at all", "/events/trigger", {{"name", "c"}, {"event_type", "x"}}, 422, ApiError("Flow not found")},
      // The record codec reads an empty id text as no id.
      {"event: empty flow id", "/events/trigger", {{"name", "c"}, {"event_type", "x"}, {"flow_id", ""}}, 422,
       ApiError("Flow not found")},
      {"event: web flow", "/events/trigger", {{"name", "c"}, {"event_type", "x"}, {"flow_id", web_}}, 422,
       ApiError("Event triggers only support task and graph flows")},
      {"event: priority", "/events/trigger", {{"name", "c"}, {"event_type", "x"}, {"flow_id", task_}, {"priority", 1001}},
       422, ApiError("priority should be between -1000 and 1000")},
      {"event: retention", "/events/trigger",
       {{"name", "c"}, {"event_type", "x"}, {"flow_id", task_}, {"event_retention", "5m"}}, 422,
       ApiError("event retention must be at least 10 minutes")},
      {"event: no name, no type", "/events/trigger", {{"flow_id", task_}}, 422, ApiError("name is required")},
      {"schedule: name before flow", "/schedule", {{"name", "te-taken"}, {"flow_id", kNoFlow}}, 422,
       ApiError("A schedule trigger with this key already exists")},
      {"schedule: no such flow", "/schedule", {{"name", "te-c1"}, {"flow_id", kNoFlow}, {"cron", "@every 1m"}}, 422,
       ApiError("Flow not found")},
      {"schedule: web flow", "/schedule", {{"name", "te-c2"}, {"flow_id", web_}, {"cron", "@every 1m"}}, 422,
       ApiError("Schedule triggers only support task and graph flows")},
      {"schedule: short interval", "/schedule", {{"name", "te-c3"}, {"flow_id", task_}, {"cron", "@every 3s"}}, 422,
       ApiError("Invalid cron spec: duration must be at least 5 seconds")},
      {"schedule: six fields", "/schedule", {{"name", "te-c4"}, {"flow_id", task_}, {"cron", "* * * * * *"}}, 422,
       ApiError("Invalid cron spec: Invalid cron expression: expected exactly 5 fields, found 6")},
      {"schedule: neither once nor cron", "/schedule", {{"name", "te-c5"}, {"flow_id", graph_}}, 422,
       ApiError("cron is required for recurring triggers")},
      {"schedule: retention", "/schedule",
       {{"name", "te-c6"}, {"flow_id", task_}, {"once", true}, {"event_retention", "soon"}}, 422,
       ApiError("invalid event retention duration")},
  };
  ExpectAnswers("POST", cases);

  // Bodies that cannot be decoded answer 503 with the decoder's text.
  for (const std::string path : {"/events/trigger", "/schedule"}) {
    SCOPED_TRACE(path);
    // "f-1" is no uuid, so decoding fails with 503, whereas the well-formed unknown id above gets
    // as far as the flow lookup and its 422. The body holds the fields of both trigger kinds so it
    // can serve both paths.
    HttpResponse bad_id = Api("POST", path, {{"name", "c"}, {"event_type", "x"}, {"flow_id", "f-1"}, {"once", true}});
    EXPECT_EQ(bad_id.status, 503);
    EXPECT_TRUE(BodyJson(bad_id)["error"].is_string()) << bad_id.body;
    // Sent with only the Authorization header: "{}" is valid JSON, but no Content-Type says so,
    // and the answer is a fixed text.
    HttpResponse untyped = Admin("POST", "/api/admin" + path, {{"Authorization", "Bearer " + Token()}}, "{}");
    EXPECT_EQ(untyped.status, 503);
    EXPECT_EQ(untyped.body, ApiError("Unprocessable Entity"));
  }
  // A refused create must leave no row. This holds only while no earlier test has left an event
  // trigger.
  EXPECT_EQ(Sql("SELECT count(*) FROM trigger_event")[0][0].as<int>(), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM trigger_schedule WHERE name <> 'te-taken'")[0][0].as<int>(), 0);

  // A once-off trigger needs no cron.
  Json once = Made("/schedule", {{"name", "te-once-ok"}, {"flow_id", graph_}, {"once", true}});
  // What the body omits comes back as an empty text, an empty object and false, not as null.
  EXPECT_EQ(once["cron"], "");
  EXPECT_EQ(once["flow_input"], Json::object());
  EXPECT_EQ(once["active"], false);
  EXPECT_EQ(once["flow"]["name"], "te-graph");
}

TEST_F(TriggerEndpoints, EventTriggersListReadUpdateDelete) {
  // Inserted out of order, with equal priorities inside each type, so neither insertion order nor
  // name order alone gives the expected list. Only the rows with a priority above 0 are active.
  struct Row {
    const char* name;
    const char* type;
    int priority;
  } rows[] = {{"te-e-c", "b.type", 0}, {"te-e-z", "a.type", 5}, {"te-e-b", "b.type", 0},
              {"te-e-m", "a.type", 9}, {"te-e-a", "b.type", -3}, {"te-e-y", "a.type", 5}};
  std::string id;
  for (const Row& r : rows) {
    Json made = Made("/events/trigger", {{"name", r.name}, {"event_type", r.type}, {"priority", r.priority},
                                         {"flow_id", task_}, {"active", r.priority > 0}, {"event_retention", "1h"}});
    if (std::string(r.name) == "te-e-c") id = made["id"];
    EXPECT_EQ(made["flow"]["name"], "te-task") << made;  // the answer carries the detail summary
  }
  // Active or not, by type, then priority (highest first), then name; list summaries.
  Json list = BodyJson(Api("GET", "/events/trigger"));
  // a.type comes first: m with 9, then y and z, tied at 5, by name. In b.type, b and c tie at 0
  // and a comes last with -3, although its name sorts first.
  EXPECT_EQ(Names(list, "te-e-"),
            (std::vector<std::string>{"te-e-m", "te-e-y", "te-e-z", "te-e-b", "te-e-c", "te-e-a"}));
  // The list summary fills the revision and leaves the definition null; the detail read below does
  // not load the revision and shows 0.
  EXPECT_EQ(list[0]["flow"]["revision"], 1);
  EXPECT_TRUE(list[0]["flow"]["definition"].is_null());

  Json detail = BodyJson(Api("GET", "/events/trigger/" + id));
  EXPECT_EQ(detail["name"], "te-e-c");
  EXPECT_EQ(detail["event_retention"], "1h");
  EXPECT_EQ(detail["flow"]["name"], "te-task");
  EXPECT_EQ(detail["flow"]["revision"], 0);  // not a detail column

  // An update writes the nine fields as the body gives them: what it leaves out is cleared.
  HttpResponse updated = Api("PATCH", "/events/trigger/" + id,
                             {{"id", kNoFlow}, {"name", "te-e-c2"}, {"event_type", "c.type"}, {"flow_id", graph_},
                              {"priority", -5}, {"last_run_error", "ignored"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  Json merged = BodyJson(updated);
  EXPECT_EQ(merged["id"], id);
  EXPECT_EQ(merged["name"], "te-e-c2");
  EXPECT_EQ(merged["active"], false);
  EXPECT_TRUE(merged["event_retention"].is_null());
  EXPECT_EQ(merged["last_run_error"], "");
  EXPECT_EQ(merged["flow"]["name"], "te-graph");
  // `concat_ws` drops null arguments, so the retention is tested with IS NULL to keep its place in
  // the text; booleans print as t and f.
  EXPECT_EQ(Sql("SELECT concat_ws(',', name, event_type, priority, event_retention IS NULL, active) "
                "FROM trigger_event WHERE id = $1", {id})[0][0].as<std::string>(),
            "te-e-c2,c.type,-5,t,f");

  const std::string base = "/events/trigger/" + id;
  // The 404 rows carry no flow, which would be a 422 on an existing trigger: the trigger is looked
  // up before the body is judged. A missing flow has its own text here, unlike on create.
  const Call cases[] = {
      {"no flow", base, {{"name", "n"}, {"event_type", "x"}}, 422, ApiError("target flow is required")},
      {"no such flow", base, {{"name", "n"}, {"event_type", "x"}, {"flow_id", kNoFlow}}, 422, ApiError("Flow not found")},
      {"web flow", base, {{"name", "n"}, {"event_type", "x"}, {"flow_id", web_}}, 422,
       ApiError("Event triggers only support task and graph flows")},
      {"priority", base, {{"name", "n"}, {"event_type", "x"}, {"flow_id", task_}, {"priority", -1001}}, 422,
       ApiError("priority should be between -1000 and 1000")},
      {"unreadable", base, "text", 422, ApiError("Invalid input")},
      {"unknown id", "/events/trigger/" + std::string(kNoFlow), {{"name", "n"}}, 404, ApiError("Not found")},
      {"id no uuid", "/events/trigger/nope", {{"name", "n"}}, 404, ApiError("Not found")},
  };
  ExpectAnswers("PATCH", cases);
  // The refused bodies all carry the name "n", so the old name shows that none of them was
  // written.
  EXPECT_EQ(Sql("SELECT name FROM trigger_event WHERE id = $1", {id})[0][0].as<std::string>(), "te-e-c2");

  // An id that is no uuid is answered like an unknown one. Reads give a JSON error, deletes a
  // plain text.
  for (const std::string bad : {"nope", kNoFlow}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Api("GET", "/events/trigger/" + bad).body, ApiError("Not found"));
    HttpResponse gone = Api("DELETE", "/events/trigger/" + bad);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "Not Found");
  }
  HttpResponse deleted = Api("DELETE", base);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "OK");
  EXPECT_EQ(Api("DELETE", base).status, 404);
  EXPECT_EQ(Api("GET", base).status, 404);
}

TEST_F(TriggerEndpoints, SchedulesListReadUpdateDelete) {
  Json nightly = Made("/schedule", {{"name", "te-s-nightly"}, {"flow_id", task_}, {"cron", "0 3 * * *"},
                                    {"flow_input", {{"k", 1}}}, {"description", "d"}});
  // The only active schedule of the three and the only one on the graph flow, which is how the
  // first list entry is recognised below.
  Made("/schedule", {{"name", "te-s-hourly"}, {"flow_id", graph_}, {"cron", "@every 1h"}, {"active", true}});
  Made("/schedule", {{"name", "te-s-other"}, {"flow_id", task_}, {"cron", "@every 1h"}});
  const std::string id = nightly["id"];
  EXPECT_EQ(nightly["flow_input"], (Json{{"k", 1}}));

  // "/schedule/cron" is the recurring list, never a trigger whose id is "cron".
  HttpResponse cron = Api("GET", "/schedule/cron");
  ASSERT_EQ(cron.status, 200) << cron.body;
  // The expected order is by name; "te-taken" from another test would sort after these, so index 0
  // stays "te-s-hourly".
  EXPECT_EQ(Names(BodyJson(cron), "te-s-"), (std::vector<std::string>{"te-s-hourly", "te-s-nightly", "te-s-other"}));
  EXPECT_EQ(BodyJson(cron)[0]["flow"]["mode"], "graph");
  EXPECT_TRUE(Names(BodyJson(Api("GET", "/schedule/once")), "te-s-").empty());
  EXPECT_EQ(BodyJson(Api("GET", "/schedule/" + id))["flow"]["name"], "te-task");

  // The update keeps the stored input and run state, and its own name with its own id.
  Sql("UPDATE trigger_schedule SET last_run_error = 'earlier' WHERE id = $1", {id});
  // The description is left out and is cleared, while the input {"k": 2} is ignored and {"k": 1}
  // stays. The body's own id lets the unchanged name pass the duplicate check.
  HttpResponse updated = Api("PATCH", "/schedule/" + id,
                             {{"id", id}, {"name", "te-s-nightly"}, {"flow_id", graph_}, {"cron", "30 2 * * *"},
                              {"active", true}, {"flow_input", {{"k", 2}}}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  Json merged = BodyJson(updated);
  EXPECT_EQ(merged["cron"], "30 2 * * *");
  EXPECT_EQ(merged["active"], true);
  EXPECT_EQ(merged["description"], "");
  EXPECT_EQ(merged["flow_input"], (Json{{"k", 1}}));
  EXPECT_EQ(merged["last_run_error"], "earlier");
  EXPECT_EQ(merged["flow"]["name"], "te-graph");
  EXPECT_EQ(BodyJson(Api("GET", "/schedule/" + id))["flow_input"], (Json{{"k", 1}}));

  const std::string base = "/schedule/" + id;
  Json good = {{"id", id}, {"name", "te-s-nightly"}, {"flow_id", task_}, {"cron", "0 3 * * *"}};
  // Gives a changed copy of the valid body: a null removes the key, any other value replaces it,
  // so each row below departs from a good update in one field.
  auto with = [&](Json change) {
    Json b = good;
    for (auto& [k, v] : change.items()) {
      if (v.is_null()) b.erase(k);
      else b[k] = v;
    }
    return b;
  };
  // Without its id in the body, a trigger's own name counts as taken. The two 404 rows send the
  // valid body, so only the id in the path can be the cause.
  const Call cases[] = {
      {"name of another", base, with({{"name", "te-s-hourly"}}), 422,
       ApiError("A schedule trigger with this key already exists")},
      {"own name without id", base, with({{"id", nullptr}}), 422,
       ApiError("A schedule trigger with this key already exists")},
      {"bad cron", base, with({{"cron", "@every 3s"}}), 422,
       ApiError("Invalid cron spec: duration must be at least 5 seconds")},
      {"no cron", base, with({{"cron", nullptr}}), 422, ApiError("cron is required for recurring triggers")},
      {"no flow", base, with({{"flow_id", nullptr}}), 422, ApiError("FlowID is required")},
      {"no such flow", base, with({{"flow_id", kNoFlow}}), 422, ApiError("Flow not found")},
      {"web flow", base, with({{"flow_id", web_}}), 422, ApiError("Schedule triggers only support task and graph flows")},
      {"unreadable", base, "text", 422, ApiError("Invalid input")},
      {"unknown id", "/schedule/" + std::string(kNoFlow), good, 404, ApiError("Not found")},
      {"id no uuid", "/schedule/nope", good, 404, ApiError("Not found")},
  };
  ExpectAnswers("PATCH", cases);
  // The valid body carries "0 3 * * *", so a refused update that was written after all would show
  // here.
  EXPECT_EQ(Sql("SELECT cron FROM trigger_schedule WHERE id = $1", {id})[0][0].as<std::string>(), "30 2 * * *");

  for (const std::string bad : {"nope", kNoFlow}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Api("GET", "/schedule/" + bad).body, ApiError("Not found"));
    EXPECT_EQ(Api("DELETE", "/schedule/" + bad).body, "Not Found");
  }
  HttpResponse deleted = Api("DELETE", base);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "OK");
  EXPECT_EQ(Api("DELETE", base).status, 404);
}

TEST_F(TriggerEndpoints, OnceListHoldsTheNewestTwoHundredActiveFirst) {
  // The limit counts every once-off trigger, so one left by another test would shift the positions
  // checked below.
  Sql("DELETE FROM trigger_schedule WHERE once");
  // Direct rows give each trigger a known creation time, i seconds after the start. Even numbers
  // are active, which makes 125 active and 125 inactive.
  Sql("INSERT INTO trigger_schedule (name, flow_id, once, active, created_at) "
      "SELECT 'te-o-' || lpad(i::text, 3, '0'), $1::uuid, true, i % 2 = 0, "
      "'2026-01-01T00:00:00Z'::timestamptz + i * interval '1 second' FROM generate_series(1, 250) AS i",
      {task_});
  HttpResponse r = Api("GET", "/schedule/once");
  ASSERT_EQ(r.status, 200);
  Json list = BodyJson(r);
  ASSERT_EQ(list.size(), 200u);
  // Active rows 250 down to 2 fill places 0 to 124, then inactive ones follow from 249. Place 199
  // is 74 steps of two further, 249 - 148 = 101, and the 50 oldest inactive rows fall off.
  EXPECT_EQ(list[0]["name"], "te-o-250");
  EXPECT_EQ(list[124]["name"], "te-o-002");
  EXPECT_EQ(list[125]["name"], "te-o-249");
  EXPECT_EQ(list[125]["active"], false);
  EXPECT_EQ(list[199]["name"], "te-o-101");
  EXPECT_EQ(list[0]["flow"]["name"], "te-task");
  Sql("DELETE FROM trigger_schedule WHERE name LIKE 'te-o-%'");
}

// A query that fails is answered as a failure, and the database's own words stay
// in the server's log.
TEST_F(TriggerEndpoints, FailedQueriesAnswerFailuresWithoutDatabaseText) {
  // Takes both trigger tables away for the life of the object. The destructor puts them back even
  // when the test is left early, since other tests need them.
  struct Renamed {
    Renamed() {
      Sql("ALTER TABLE trigger_event RENAME TO trigger_event_away");
      Sql("ALTER TABLE trigger_schedule RENAME TO trigger_schedule_away");
    }
    ~Renamed() {
      Sql("ALTER TABLE trigger_event_away RENAME TO trigger_event");
      Sql("ALTER TABLE trigger_schedule_away RENAME TO trigger_schedule");
    }
  };
  Renamed away;
  // A failed list query is a 422 naming the list, but a failed read by id cannot be told from an
  // unknown id.
  const Call reads[] = {
      {"event list", "/events/trigger", nullptr, 422, ApiError("Failed to fetch event triggers: database error")},
      {"cron list", "/schedule/cron", nullptr, 422, ApiError("Failed to fetch cron schedules: database error")},
      {"once list", "/schedule/once", nullptr, 422, ApiError("Failed to fetch once-off schedules: database error")},
      {"event read", "/events/trigger/" + std::string(kNoFlow), nullptr, 404, ApiError("Not found")},
  };
  ExpectAnswers("GET", reads);
  // Both bodies are valid and the flow table keeps its name, so the refusal comes from the trigger
  // tables alone.
  const Call creates[] = {
      {"event create", "/events/trigger", {{"name", "n"}, {"event_type", "x"}, {"flow_id", task_}}, 422,
       ApiError("Failed to save event trigger")},
      {"schedule create", "/schedule", {{"name", "n"}, {"flow_id", task_}, {"once", true}}, 422,
       ApiError("Failed to save schedule trigger")},
  };
  ExpectAnswers("POST", creates);
  // Deletes and updates answer a failed query with the same 404 as a missing trigger, each in its
  // usual form: plain text here, a JSON error for the update.
  const Call deletes[] = {{"schedule delete", "/schedule/" + std::string(kNoFlow), nullptr, 404, "Not Found"}};
  ExpectAnswers("DELETE", deletes);
  const Call updates[] = {{"schedule update", "/schedule/" + std::string(kNoFlow), {{"name", "n"}}, 404,
                           ApiError("Not found")}};
  ExpectAnswers("PATCH", updates);
}

}  // namespace
}  // namespace quelta::e2e
