// The flow endpoints of the admin API against the real program: validate, create (with
// and without preserve_id), list, read, update, delete with its refusals, activation
// with its revisions and archive, upstream flows and node search.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

// Drives the flow routes over HTTP and checks the outcome twice: in the answer, and by SQL on the
// tables behind it. The tests share one server and database and mostly leave their rows behind, so
// each test's flow names start with a prefix of its own, and lists and counts are filtered by it.
// Refusal tests post bodies with one defect at a time and then check that nothing was stored or
// changed. The second fixture at the end breaks the database on purpose, to see how its errors are
// answered.
class Flows : public E2eTest {
 protected:
  // Puts one JavaScript node at position 1 of level "l1", the level TaskFlow builds. The default
  // code is also expected word for word in the archive check of the activation test, so the two
  // must change together.
  static Json Simple(const std::string& name, const std::string& code = "$out = {ok: true};") {
    return TaskFlow(name, Json::array({JsNode("n1", code, "l1", 1)}));
  }
  // Lets the database make the id. PostgreSQL prints UUIDs in lower case, which the preserve_id
  // test relies on when it compares an upper-case id with the answer.
  static std::string NewUuid() { return Sql("SELECT gen_random_uuid()::text")[0][0].as<std::string>(); }
};

TEST_F(Flows, ValidateAnswersTheDefinitionOrItsFirstIssue) {
  Json def = Simple("v-ok");
  def["id"] = NewUuid();
  HttpResponse ok = Api("POST", "/flow/validate", def);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(BodyJson(ok)["name"], "v-ok");
  EXPECT_EQ(BodyJson(ok)["nodes"][0]["id"], "n1");

  // The node has an id, a version, a level and a position, so its unknown type is what the
  // validation trips over.
  Json unknown = TaskFlow("v-bad", Json::array({{{"id", "n1"}, {"type", "no-such-type"}, {"version", "0"},
                                                 {"stack_level_id", "l1"}, {"stack_level_pos", 1}}}));
  unknown["id"] = NewUuid();
  HttpResponse bad = Api("POST", "/flow/validate", unknown);
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(BodyJson(bad)["error"].get<std::string>().starts_with("Validation issue: ")) << bad.body;
  // The body holds only the text; the node the issue names travels in a header.
  EXPECT_EQ(bad.Header("Quelta-Issue-Target"), "node n1");
  // The node is still wrong, yet the target is now "none": the flow's name is judged before its
  // nodes, and only the first issue is reported.
  unknown["name"] = "";
  EXPECT_EQ(Api("POST", "/flow/validate", unknown).Header("Quelta-Issue-Target"), "none");

  // A body the reader refuses answers 401 with its text as a JSON string.
  HttpResponse unreadable = Admin("POST", "/api/admin/flow/validate", {{"Authorization", "Bearer " + Token()}}, "{}");
  // "{}" is valid JSON but still counts as unreadable. The status differs by route: 401 here, 503
  // from create and update, so each route needs its own expectation.
  EXPECT_EQ(unreadable.status, 401);
  EXPECT_EQ(unreadable.body, R"("Unprocessable Entity")");
}

TEST_F(Flows, CreateGivesAFreshIdUnlessPreserved) {
  // Without preserve_id any posted id is ignored; the new id is written into the stored
  // definition, and the name stored is the definition's.
  Json def = Simple("c-definition-name");
  def["id"] = "11111111-2222-4333-8444-555555555555";
  // The outer name and the definition's name differ on purpose, so that the checks below can tell
  // which of the two is kept.
  HttpResponse r = Api("POST", "/flow", Json{{"id", def["id"]}, {"name", "c-body-name"}, {"definition", def}});
  ASSERT_EQ(r.status, 201) << r.body;
  Json created = BodyJson(r);
  const std::string id = created["id"];
  EXPECT_NE(id, def["id"]);
  EXPECT_EQ(created["name"], "c-definition-name");
  EXPECT_EQ(created["revision"], 1);
  EXPECT_EQ(created["active"], false);
  EXPECT_EQ(created["mode"], "task");
  // Looks the row up by the answered id and reads the id inside the stored JSON, so the column and
  // the definition are shown to agree.
  auto stored = Sql("SELECT definition->>'id', name FROM flow WHERE id = $1", {id});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].as<std::string>(), id);
  EXPECT_EQ(stored[0][1].as<std::string>(), "c-definition-name");

  // With preserve_id=yes the definition's id (any UUID form) becomes the flow's id.
  const std::string keep = NewUuid();
  Json kept = Simple("c-preserved");
  std::string upper = keep;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  kept["id"] = upper;
  HttpResponse p = Api("POST", "/flow?preserve_id=yes", Json{{"name", "c-preserved"}, {"definition", kept}});
  ASSERT_EQ(p.status, 201) << p.body;
  // The id was posted in upper case and comes back in lower case, so it is normalised and not just
  // copied. The SQL check after it shows the same for the id inside the stored definition.
  EXPECT_EQ(BodyJson(p)["id"], keep);
  EXPECT_EQ(Sql("SELECT definition->>'id' FROM flow WHERE id = $1", {keep})[0][0].as<std::string>(), keep);

  // preserve_id with any other value means a new id.
  Json other = Simple("c-not-preserved");
  other["id"] = NewUuid();
  HttpResponse n = Api("POST", "/flow?preserve_id=true", Json{{"name", "c-not-preserved"}, {"definition", other}});
  ASSERT_EQ(n.status, 201) << n.body;
  EXPECT_NE(BodyJson(n)["id"], other["id"]);
}

TEST_F(Flows, CreateRefusals) {
  // This flow and "r-existing" are the only two rows the test may leave behind; the count at its
  // end depends on that.
  CreateFlow(Simple("r-taken"));
  const std::string existing = CreateFlow(Simple("r-existing"));
  Json bad_id = Simple("r-bad-id");
  // A bad or duplicate id matters only with preserve_id=yes, since a posted id is ignored
  // otherwise. That is why the cases using these two definitions carry the query.
  bad_id["id"] = "not-a-uuid";
  Json dup_id = Simple("r-dup-id");
  dup_id["id"] = existing;
  Json invalid = Simple("r-invalid");
  invalid["nodes"][0]["type"] = "no-such-type";

  // `query` is appended to "/flow". `want_prefix` is the whole body where the message is fixed,
  // and only its start where the server adds a detail after it.
  struct Case {
    std::string name, query;
    Json body;
    long want_status;
    std::string want_prefix;
  } cases[] = {
      {"name taken", "", {{"name", "r-taken"}, {"definition", Simple("r-taken")}}, 422,
       ApiError("A flow with this name already exists")},
      {"id no UUID", "?preserve_id=yes", {{"name", "r-bad-id"}, {"definition", bad_id}}, 422,
       ApiError("The ID of the new flow definition cannot be preserved, because it is not a valid UUID")},
      {"id exists", "?preserve_id=yes", {{"name", "r-dup-id"}, {"definition", dup_id}}, 422,
       ApiError("A flow with this ID already exists")},
      {"invalid", "", {{"name", "r-invalid"}, {"definition", invalid}}, 422, R"({"error":"validation issue: )"},
      {"no definition", "", {{"name", "r-empty"}}, 422, R"({"error":"validation issue: )"},
      {"definition no object", "", {{"name", "r-text"}, {"definition", "text"}}, 422,
       ApiError("could not parse flow definition")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Api("POST", "/flow" + c.query, c.body);
    EXPECT_EQ(r.status, c.want_status);
    // The match is case-sensitive: create writes "validation issue: " with a small v, while
    // validate and update write it with a capital.
    EXPECT_TRUE(r.body.starts_with(c.want_prefix)) << r.body;
  }
  // An unreadable body answers 503 with the reader's text as a JSON string.
  HttpResponse unreadable = Admin("POST", "/api/admin/flow", {{"Authorization", "Bearer " + Token()}}, "{}");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, R"("Unprocessable Entity")");
  // Two flows were created above, so a count of 2 means that no refused request left a row. It
  // holds only while no other test on this server uses the "r-" prefix.
  EXPECT_EQ(Sql("SELECT count(*) FROM flow WHERE name LIKE 'r-%'")[0][0].as<int>(), 2);
}

TEST_F(Flows, ListAndRead) {
  // "l-b" is created before "l-a", so the expected order "l-a", "l-b" can only come from sorting
  // by name and not from the order of creation.
  const std::string b = CreateFlow(Simple("l-b"));
  const std::string a = CreateFlow(Simple("l-a"));
  HttpResponse list = Api("GET", "/flow");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& f : BodyJson(list)) {
    // Other tests' flows are in the same list; skipping them keeps the exact comparison below
    // independent of which tests ran before.
    if (!f["name"].get<std::string>().starts_with("l-")) continue;
    names.push_back(f["name"]);
    // The list leaves the definition null; a client has to read the single flow to get it.
    EXPECT_TRUE(f["definition"].is_null()) << f;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"l-a", "l-b"}));

  HttpResponse got = Api("GET", "/flow/" + a);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(BodyJson(got)["definition"]["name"], "l-a");
  EXPECT_EQ(BodyJson(got)["definition"]["id"], a);

  EXPECT_EQ(Api("GET", "/flow/" + NewUuid()).body, ApiError("failed to retrieve flow: DB error: record not found"));
  HttpResponse no_uuid = Api("GET", "/flow/not-a-uuid");
  EXPECT_EQ(no_uuid.status, 500);
  EXPECT_TRUE(no_uuid.body.starts_with(R"({"error":"failed to retrieve flow: )")) << no_uuid.body;
}

TEST_F(Flows, UpdateAnswers) {
  const std::string id = CreateFlow(Simple("u-flow"));
  const std::string other = CreateFlow(Simple("u-other"));
  // Starts from the definition as the server saved it, which carries the flow's id. An update
  // whose definition has another id is refused, as a case below shows.
  Json def = BodyJson(Api("GET", "/flow/" + id))["definition"];

  // A changed definition raises the revision; the read after it sees the new one.
  def["description"] = "changed";
  def["nodes"][0]["config"]["code"] = "$out = {v: 2};";
  HttpResponse r = Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", "u-flow"}, {"definition", def}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyJson(r)["revision"], 2);
  EXPECT_EQ(BodyJson(r)["description"], "changed");
  Json read = BodyJson(Api("GET", "/flow/" + id));
  EXPECT_EQ(read["revision"], 2);
  EXPECT_EQ(read["definition"]["nodes"][0]["config"]["code"], "$out = {v: 2};");
  // The same definition again leaves the revision.
  EXPECT_EQ(BodyJson(Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", "u-flow"}, {"definition", def}}))["revision"],
            2);

  Json foreign = def;
  foreign["id"] = NewUuid();
  Json invalid = def;
  invalid["nodes"][0]["type"] = "no-such-type";
  // Renames the definition itself, unlike the case that changes only the outer name, so the write
  // reaches the table with a name already in use.
  Json renamed = def;
  renamed["name"] = "u-other";
  // `path` is the id put after "/flow/". The name check tells the flow from others by the id in
  // the body, not by the one in the path: without a body id even its own name "u-flow" counts as
  // taken, and with the other flow's id "u-other" passes.
  struct Case {
    std::string name, path;
    Json body;
    long want_status;
    std::string want_prefix;
  } cases[] = {
      {"no id keeps own name", id, {{"name", "u-flow"}, {"definition", def}}, 422,
       ApiError("Another flow with this name already exists")},
      {"name of another flow", id, {{"id", id}, {"name", "u-other"}, {"definition", def}}, 422,
       ApiError("Another flow with this name already exists")},
      // The body under the other flow's id passes the check; the table refuses the name.
      {"name of another flow under its id", id, {{"id", other}, {"name", "u-other"}, {"definition", renamed}}, 422,
       ApiError("A flow with this name already exists")},
      {"invalid", id, {{"id", id}, {"name", "u-flow"}, {"definition", invalid}}, 422, R"({"error":"Validation issue: )"},
      {"no definition", id, {{"id", id}, {"name", "u-flow"}}, 422, R"({"error":"Validation issue: )"},
      {"definition of another id", id, {{"id", id}, {"name", "u-flow"}, {"definition", foreign}}, 422,
       ApiError("The ID of the flow definition does not match the ID of the flow")},
      {"missing flow", NewUuid(), {{"name", "u-none"}, {"definition", def}}, 404, ApiError("Not found")},
  };
  // In the last case the definition's id does not match the path either, yet the answer is 404, so
  // the flow is looked up before the ids are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse u = Api("PATCH", "/flow/" + c.path, c.body);
    EXPECT_EQ(u.status, c.want_status);
    EXPECT_TRUE(u.body.starts_with(c.want_prefix)) << u.body;
  }
  // An unreadable body answers 503 with the reader's text as plain text.
  HttpResponse unreadable = Admin("PATCH", "/api/admin/flow/" + id, {{"Authorization", "Bearer " + Token()}}, "{}");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(unreadable.body, "Unprocessable Entity");
  // The revision is still the 2 from the first update, so none of the refused requests was saved.
  EXPECT_EQ(BodyJson(Api("GET", "/flow/" + id))["revision"], 2);
}

TEST_F(Flows, ActivationPublishesAndArchivesRevisions) {
  const std::string id = CreateFlow(Simple("a-flow"));
  HttpResponse on = Api("GET", "/flow/activate/" + id);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(BodyJson(on)["active"], true);
  EXPECT_EQ(BodyJson(on)["active_revision"], 1);
  // Activating twice is an error and not a silent success, and so is deactivating twice further
  // down.
  EXPECT_EQ(Api("GET", "/flow/activate/" + id).body, ApiError("Already active"));

  // An update of an active flow changes only the saved definition.
  Json def = BodyJson(Api("GET", "/flow/" + id))["definition"];
  def["nodes"][0]["config"]["code"] = "$out = {v: 2};";
  ASSERT_EQ(Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", "a-flow"}, {"definition", def}}).status, 200);
  // Saving made revision 2, but the published row must still hold revision 1: callers keep getting
  // the old definition until the flow is deactivated and activated again.
  auto active = Sql("SELECT revision FROM flow_active WHERE flow_id = $1", {id});
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0][0].as<int>(), 1);

  HttpResponse off = Api("GET", "/flow/deactivate/" + id);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(BodyJson(off)["active"], false);
  EXPECT_TRUE(BodyJson(off)["active_revision"].is_null());
  EXPECT_EQ(Sql("SELECT count(*) FROM flow_active WHERE flow_id = $1", {id})[0][0].as<int>(), 0);
  EXPECT_EQ(Api("GET", "/flow/deactivate/" + id).body, ApiError("Flow is not active"));

  // Activating again publishes and archives the new revision; the old archive row stays.
  HttpResponse again = Api("GET", "/flow/activate/" + id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(BodyJson(again)["active_revision"], 2);
  EXPECT_EQ(Sql("SELECT revision FROM flow_active WHERE flow_id = $1", {id})[0][0].as<int>(), 2);
  // Sorting by revision makes the row indexes below dependable. Two activations, at revisions 1
  // and 2, give two rows, each with the code of its own revision, so a later publish does not
  // overwrite an earlier archive entry.
  auto archive = Sql("SELECT revision, definition->'nodes'->0->'config'->>'code' FROM flow_archive "
                     "WHERE flow_id = $1 ORDER BY revision",
                     {id});
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive[0][0].as<int>(), 1);
  EXPECT_EQ(archive[0][1].as<std::string>(), "$out = {ok: true};");
  EXPECT_EQ(archive[1][0].as<int>(), 2);
  EXPECT_EQ(archive[1][1].as<std::string>(), "$out = {v: 2};");

  // A flow that does not exist.
  for (const char* path : {"/flow/activate/", "/flow/deactivate/", "/flow/upstreams/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Api("GET", path + NewUuid()).body, ApiError("Not found"));
    // The std::string is needed here: `path` is a char pointer, and two char pointers cannot be
    // added.
    EXPECT_EQ(Api("GET", path + std::string("not-a-uuid")).status, 404);
  }
}

TEST_F(Flows, UpstreamsAndDeleteRefusals) {
  const std::string callee = CreateFlow(Simple("d-callee"));
  // "d-caller-b" is created first but expected second in the list of upstreams, which shows that
  // the list is sorted by name.
  const std::string caller_b =
      CreateFlow(TaskFlow("d-caller-b", Json::array({SubflowNode("s1", callee, "l1", 1)})));
  CreateFlow(TaskFlow("d-caller-a", Json::array({SubflowNode("s1", callee, "l1", 1)})));

  HttpResponse up = Api("GET", "/flow/upstreams/" + callee);
  ASSERT_EQ(up.status, 200) << up.body;
  Json refs = BodyJson(up);
  ASSERT_EQ(refs.size(), 2u) << refs;
  EXPECT_EQ(refs[0]["name"], "d-caller-a");
  EXPECT_EQ(refs[0]["mode"], "task");
  EXPECT_EQ(refs[1]["id"], caller_b);
  EXPECT_EQ(Api("GET", "/flow/upstreams/" + caller_b).body, "[]");

  HttpResponse refused = Api("DELETE", "/flow/" + callee);
  // A refused delete answers 404 just like a missing flow, so only the message tells the two
  // apart.
  EXPECT_EQ(refused.status, 404);
  // The refusal names just one of the two callers and which one is not fixed, so either is
  // accepted.
  EXPECT_TRUE(refused.body == ApiError("Delete failed because flow is referenced by another flow: 'd-caller-a' (task)") ||
              refused.body == ApiError("Delete failed because flow is referenced by another flow: 'd-caller-b' (task)"))
      << refused.body;
  EXPECT_EQ(Sql("SELECT count(*) FROM flow WHERE id = $1", {callee})[0][0].as<int>(), 1);

  // A flow that calls itself does not block its own deletion.
  const std::string self = CreateFlow(Simple("d-self"));
  // The flow has to exist before a node can name its id, so the self-reference is added by an
  // update after the creation.
  Json def = BodyJson(Api("GET", "/flow/" + self))["definition"];
  def["nodes"].push_back(SubflowNode("s2", self, "l1", 2));
  ASSERT_EQ(Api("PATCH", "/flow/" + self, Json{{"id", self}, {"name", "d-self"}, {"definition", def}}).status, 200);
  EXPECT_EQ(Api("DELETE", "/flow/" + self).body, R"({"ok":true})");
  EXPECT_EQ(Api("DELETE", "/flow/" + self).body, ApiError("Flow not found"));

  // An active flow goes too, with its active definition and its archived revisions.
  const std::string active = CreateActiveFlow(Simple("d-active"));
  EXPECT_EQ(Api("DELETE", "/flow/" + active).body, R"({"ok":true})");
  // Counts are never negative, so a sum of 0 proves that both tables are empty for this flow.
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM flow_active WHERE flow_id = $1) + "
                "(SELECT count(*) FROM flow_archive WHERE flow_id = $1)",
                {active})[0][0]
                .as<int>(),
            0);
  EXPECT_EQ(Api("GET", "/flow/" + active).status, 500);
  EXPECT_EQ(Api("DELETE", "/flow/not-a-uuid").status, 404);
}

TEST_F(Flows, DeleteRefusalsNameTheAssociation) {
  // `insert` writes the association straight into the table, with the flow's id as $1. `table`
  // also makes the flow's name unique per case, for example "del-webhook", and names the table to
  // clear afterwards.
  struct Case {
    std::string table, insert, want;
  } cases[] = {
      {"webhook", "INSERT INTO webhook (key, flow_id, output) VALUES ('del-hook', $1, 'flow')",
       "Delete failed, remove webhook associations first"},
      {"link", "INSERT INTO link (key, flow_id) VALUES ('del-link', $1)", "Delete failed, remove link associations first"},
      {"trigger_schedule", "INSERT INTO trigger_schedule (name, flow_id) VALUES ('del-schedule', $1)",
       "Delete failed, remove schedule trigger associations first"},
      {"trigger_event", "INSERT INTO trigger_event (name, event_type, flow_id) VALUES ('del-event', 'e2e.del', $1)",
       "Delete failed, remove event trigger associations first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string id = CreateFlow(Simple("del-" + c.table));
    Sql(c.insert, {id});
    HttpResponse refused = Api("DELETE", "/flow/" + id);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, ApiError(c.want));
    EXPECT_EQ(Sql("SELECT count(*) FROM flow WHERE id = $1", {id})[0][0].as<int>(), 1);
    // A table name cannot be a bound parameter, so it is joined into the statement; it comes from
    // the constants above. Once the row is gone the delete succeeds, which proves that this row
    // alone was blocking it.
    Sql("DELETE FROM " + c.table + " WHERE flow_id = $1", {id});
    EXPECT_EQ(Api("DELETE", "/flow/" + id).body, R"({"ok":true})");
  }
}

TEST_F(Flows, SearchNodes) {
  CreateFlow(TaskFlow("s-flow", Json::array({JsNode("needle-node", "$out = 1;", "l1", 1)})));
  // "NEEDLE-n" finds "needle-node", so the search ignores case and matches a part of the text. The
  // single row expected below needs the word to stay unique among all flows of this server.
  HttpResponse found = Api("GET", "/flow/search/nodes?q=NEEDLE-n");
  ASSERT_EQ(found.status, 200) << found.body;
  Json rows = BodyJson(found);
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["flow_name"], "s-flow");
  EXPECT_EQ(rows[0]["flow_mode"], "task");
  EXPECT_EQ(rows[0]["node_id"], "needle-node");
  EXPECT_EQ(rows[0]["node_type"], "javascript");
  EXPECT_EQ(Api("GET", "/flow/search/nodes?q=nothing-matches-this").body, "[]");

  // The allowed length is 3 to 100, so 2 and 101 characters test just outside both ends. "abc("
  // has 4 characters and passes that check; its unclosed bracket then makes the search itself
  // fail.
  struct Case {
    std::string query, want_prefix;
  } cases[] = {
      {"", ApiError("query must be 3-100 characters")},
      {"?q=ab", ApiError("query must be 3-100 characters")},
      {"?q=" + std::string(101, 'a'), ApiError("query must be 3-100 characters")},
      {"?q=abc(", R"({"error":"Search failed: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = Api("GET", "/flow/search/nodes" + c.query);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.starts_with(c.want_prefix)) << r.body;
  }
}

}  // namespace
}  // namespace quelta::e2e

namespace quelta::e2e {
namespace {

// These tests change the schema that the other tests also use, so each keeps its damage narrow:
// the trigger fires for one description only, and renamed columns are put back before anything is
// checked.
class FlowFailures : public E2eTest {};

// Failures the database reports are answered as failures, not as success.
TEST_F(FlowFailures, RefusedUpdateAnswers500AndChangesNothing) {
  const std::string id = CreateFlow(TaskFlow("f-refused", Json::array({JsNode("n1", "$out = 1;", "l1", 1)})));
  Sql("CREATE FUNCTION e2e_refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by e2e'; END$$");
  // An exception in a BEFORE UPDATE trigger aborts the statement. The trigger stays in the
  // database afterwards, and the WHEN clause keeps it away from updates with any other
  // description.
  Sql("CREATE TRIGGER e2e_refuse BEFORE UPDATE ON flow FOR EACH ROW "
      "WHEN (NEW.description = 'refuse me') EXECUTE FUNCTION e2e_refuse()");
  Json def = BodyJson(Api("GET", "/flow/" + id))["definition"];
  def["description"] = "refuse me";
  HttpResponse r = Api("PATCH", "/flow/" + id, Json{{"id", id}, {"name", "f-refused"}, {"definition", def}});
  EXPECT_EQ(r.status, 500);
  // The database's own words go to the log only.
  EXPECT_EQ(r.body, R"({"error":"failed to update flow: query failed"})");
  Json after = BodyJson(Api("GET", "/flow/" + id));
  // Still revision 1 with an empty description: the failed update left no part of itself behind.
  EXPECT_EQ(after["revision"], 1);
  EXPECT_EQ(after["description"], "");
}

TEST_F(FlowFailures, ListThatFailsAnswers500) {
  Sql("ALTER TABLE flow RENAME COLUMN tags TO tags_gone");
  HttpResponse flows = Api("GET", "/flow");
  // The column gets its name back before the first expectation, so a failing check cannot leave
  // the table broken for later tests.
  Sql("ALTER TABLE flow RENAME COLUMN tags_gone TO tags");
  EXPECT_EQ(flows.status, 500);
  EXPECT_TRUE(flows.body.starts_with(R"({"error":"failed to list flows: )")) << flows.body;

  for (const char* table : {"link", "webhook"}) {
    SCOPED_TRACE(table);
    Sql(std::string("ALTER TABLE ") + table + " RENAME COLUMN created_at TO created_gone");
    // The route is the plural of the table name: "link" gives "/links", and the expected message
    // says "links" too.
    HttpResponse r = Api("GET", std::string("/") + table + "s");
    Sql(std::string("ALTER TABLE ") + table + " RENAME COLUMN created_gone TO created_at");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with(std::string(R"({"error":"failed to list )") + table + "s: ")) << r.body;
  }
  // The same server process lists flows again once the column is back, so the failure did not
  // outlast its cause.
  EXPECT_EQ(Api("GET", "/flow").status, 200);
}

}  // namespace
}  // namespace quelta::e2e
