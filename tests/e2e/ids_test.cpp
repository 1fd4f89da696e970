// Record ids in paths that are no UUIDs: each route answers them exactly as it
// answers an id that names no row, and no database text reaches the client. (The
// event routes match only ids of UUID length and answer others "Invalid id".)

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

class MalformedIds : public E2eTest {};

// A random UUID: names no row.
std::string UnknownId() {
  return Sql("SELECT gen_random_uuid()::text")[0][0].as<std::string>();
}

TEST_F(MalformedIds, AnsweredAsAMissingRow) {
  const std::string flow = CreateFlow(TaskFlow("m-flow", Json::array({JsNode("n1", "$out = 1;", "l1", 1)})));
  const Json def = TaskFlow("m-flow", Json::array({JsNode("n1", "$out = 2;", "l1", 1)}));
  struct Route {
    std::string method, path;  // the id goes after the path
    std::function<Json()> body;
  };
  const std::vector<Route> routes = {
      {"GET", "/flow/", nullptr},
      {"PATCH", "/flow/", [&] { return Json{{"id", UnknownId()}, {"name", "m-other"}, {"definition", def}}; }},
      {"DELETE", "/flow/", nullptr},
      {"GET", "/flow/activate/", nullptr},
      {"GET", "/flow/deactivate/", nullptr},
      {"GET", "/flow/upstreams/", nullptr},
      {"GET", "/links/", nullptr},
      {"PATCH", "/links/", [&] { return Json{{"key", "m-link"}, {"flow_id", flow}}; }},
      {"DELETE", "/links/", nullptr},
      {"GET", "/webhooks/", nullptr},
      {"PATCH", "/webhooks/", [&] { return Json{{"key", "m-hook"}, {"flow_id", flow}}; }},
      {"DELETE", "/webhooks/", nullptr},
      {"GET", "/vars/", nullptr},
      {"PATCH", "/vars/", [&] { return Json{{"key", "m_var"}, {"value", "x"}}; }},
      {"DELETE", "/vars/", nullptr},
      {"GET", "/users/", nullptr},
      {"PATCH", "/users/", [&] { return Json{{"username", "m-user"}}; }},
      {"DELETE", "/users/", nullptr},
      {"GET", "/schedule/", nullptr},
      {"PATCH", "/schedule/", [&] { return Json{{"name", "m-s"}, {"flow_id", flow}, {"cron_spec", "@every 1h"}}; }},
      {"DELETE", "/schedule/", nullptr},
      {"GET", "/events/trigger/", nullptr},
      {"PATCH", "/events/trigger/", [&] { return Json{{"name", "m-t"}, {"event_type", "e"}, {"flow_id", flow}}; }},
      {"DELETE", "/events/trigger/", nullptr},
  };
  const std::vector<std::string> malformed = {"not-a-uuid", "1;DELETE", "00000000-0000-0000-0000-00000000000g",
                                              "%27%20OR%201=1--"};
  for (const Route& route : routes) {
    const std::string unknown = UnknownId();
    HttpResponse want = Api(route.method, route.path + unknown, route.body ? route.body() : Json(nullptr));
    ASSERT_NE(want.status, 0) << want.error;
    for (const std::string& id : malformed) {
      HttpResponse got = Api(route.method, route.path + id, route.body ? route.body() : Json(nullptr));
      SCOPED_TRACE(route.method + " " + route.path + id);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.body, want.body);
    }
  }
  EXPECT_EQ(Api("GET", "/flow/" + flow).status, 200);  // nothing was deleted on the way
  EXPECT_EQ(Server().Log().find("invalid input syntax"), std::string::npos) << "the database was asked to read an id";
}

}  // namespace
}  // namespace quelta::e2e
