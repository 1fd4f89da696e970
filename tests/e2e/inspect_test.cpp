// Looking into the running system against the real program: the server
// information, the stored events, the key-value store items and the node catalogue.

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

using testing::ServerProcess;

// A UUID no row has.
constexpr const char* kMissingId = "5b0f0f0e-1111-4222-8333-444455556666";

// Fixture that plants rows by SQL and reads them back through the admin API, which gives a test
// old timestamps and past expiries without waiting for them. Nothing here removes the rows again,
// so the tests keep to event types and prefixes of their own, and exact counts hold. `__web` is
// used by two tests, with a different key in each.
class Inspect : public E2eTest {
 protected:
  // Inserts an event row directly; gives its id.
  static std::string InsertEvent(const std::string& kind, const std::string& type, int minutes_ago) {
    // The age is counted back from the database's own clock, so a larger minutes_ago means an
    // older row. It is sent as text, hence the cast to int; the id comes back as text, ready to go
    // into a URL.
    return Sql("INSERT INTO event (kind, event_type, \"timestamp\", data) VALUES ($1, $2, now() - make_interval(mins => $3::int), "
               "'{\"n\": 1}') RETURNING id::text",
               {kind, type, std::to_string(minutes_ago)})[0][0]
        .as<std::string>();
  }
  // Inserts a store item directly ("" for no expiry, else an interval from now); gives its id.
  static std::string InsertItem(const std::string& prefix, const std::string& key, const std::string& expires_in = "") {
    // NULLIF turns "" into NULL, and now() plus NULL is NULL, which stores no expiry. "-1 second"
    // gives a moment already past, so the item is expired as soon as it is inserted.
    return Sql("INSERT INTO store (prefix, key, val, expires_at) VALUES ($1, $2, '{\"v\": 1}', "
               "now() + NULLIF($3::text, '')::interval) RETURNING id::text",
               {prefix, key, expires_in})[0][0]
        .as<std::string>();
  }
  // The query goes into the URL as given, so callers must percent-encode it themselves. Keys are
  // returned in the server's order, which the paging checks rely on.
  static std::vector<std::string> ItemKeys(const std::string& query) {
    HttpResponse r = Api("GET", "/stores/items?" + query);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> keys;
    for (const auto& item : BodyJson(r)) keys.push_back(item["key"]);
    return keys;
  }
};

TEST_F(Inspect, ServerInfoHasExactlyItsKeysAndNoSecret) {
  HttpResponse r = Api("GET", "/server/info");
  ASSERT_EQ(r.status, 200) << r.body;
  // The ordered type keeps the keys as the server wrote them, where nlohmann's default type would
  // sort them. The comparison below therefore fails on a moved key as well as on an added or
  // missing one.
  nlohmann::ordered_json info = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_version", "build_commit", "build_time", "instance_id", "log_level",
                                            "enable_cors", "jwt_signing_secret", "jwt_expiry", "listen_address_admin",
                                            "listen_address_inbound", "url_admin", "url_inbound",
                                            "retention_period_schedules", "retention_period_events", "telemetry_mode",
                                            "servers_live"}));
  EXPECT_EQ(info["jwt_signing_secret"], "fixed");  // the test server is given its key
  // `#>> '{}'` takes the whole JSON value as text, without the quotes a JSON string would carry.
  EXPECT_EQ(info["instance_id"], Sql("SELECT value #>> '{}' FROM server_state WHERE key = 'instance_id'")[0][0].as<std::string>());
  EXPECT_EQ(info["enable_cors"], false);
  EXPECT_EQ(info["jwt_expiry"], "4h");
  EXPECT_EQ(info["servers_live"], 1);
  // Searches the raw body, so the key is found under whatever name it might appear.
  EXPECT_EQ(r.body.find(ServerProcess::kJwtSecretHex), std::string::npos);
  // Without secret_variables_key the server warned once at start.
  const std::string log = Server().Log();
  const std::string warning = "secret_variables_key is not set";
  // Must come before the next check: with no warning in the log, find and rfind would both give
  // npos and compare equal.
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning));
}

TEST_F(Inspect, EventListPagesClampsAndFilters) {
  // These rows are 10, 11 and 12 minutes old and the "sys" row is 1 minute old, so that one must
  // lead the list although its kind differs.
  for (int i = 0; i < 3; ++i) InsertEvent("usr", "e2e.order", 10 + i);
  const std::string newest = InsertEvent("sys", "e2e.order", 1);
  auto page = [](const std::string& query) {
    HttpResponse r = Api("GET", "/events?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyJson(r);
  };
  // want_total counts what matches the filter, whatever the page: page 2 with limit 3 holds 1 row
  // of 4. A limit of 0 becomes 1 and 1000 becomes 200; page -3 becomes 1, while page 9 is kept and
  // comes back empty.
  struct Case {
    std::string query;
    int want_page, want_limit, want_rows, want_total;
  } cases[] = {
      {"type=e2e.order", 1, 100, 4, 4},
      {"type=e2e.order&limit=0", 1, 1, 1, 4},
      {"type=e2e.order&limit=1000", 1, 200, 4, 4},
      {"type=e2e.order&page=-3&limit=3", 1, 3, 3, 4},
      {"type=e2e.order&page=2&limit=3", 2, 3, 1, 4},
      {"type=e2e.order&page=9", 9, 100, 0, 4},
      {"type=e2e.order&page=x&limit=y", 1, 100, 4, 4},  // unreadable integers count as absent
      {"type=e2e.order&kind=usr", 1, 100, 3, 3},
      {"type=e2e.order&kind=sys", 1, 100, 1, 1},
      {"type=e2e.order&kind=all", 1, 100, 4, 4},  // no kind filter
  };
  for (const auto& c : cases) {
    Json j = page(c.query);
    EXPECT_EQ(j["page"], c.want_page) << c.query;
    EXPECT_EQ(j["limit"], c.want_limit) << c.query;
    EXPECT_EQ(j["total"], c.want_total) << c.query;
    // A page without rows must be an empty array. The size check alone would let null through,
    // since nlohmann gives null a size of 0.
    ASSERT_TRUE(j["data"].is_array()) << c.query << " " << j;
    EXPECT_EQ(j["data"].size(), static_cast<size_t>(c.want_rows)) << c.query;
  }
  Json first = page("type=e2e.order")["data"][0];
  EXPECT_EQ(first["id"], newest);  // newest first
  // The list leaves the payload out although the row stores one; reading a single event returns
  // it.
  EXPECT_TRUE(first["data"].is_null()) << first;
  EXPECT_EQ(first["kind"], "sys");
  EXPECT_EQ(first["type"], "e2e.order");

  Json types = BodyJson(Api("GET", "/events/types"));
  ASSERT_TRUE(types.is_array()) << types;
  // Found by equality of the whole object, as other types may be listed too. The total is 3, not
  // 4, because the "sys" row of the same type is counted apart.
  EXPECT_NE(std::find(types.begin(), types.end(), Json{{"kind", "usr"}, {"event_type", "e2e.order"}, {"total", 3}}),
            types.end())
      << types;
}

TEST_F(Inspect, OneEventReadAndDeleted) {
  const std::string id = InsertEvent("usr", "e2e.single", 1);
  HttpResponse read = Api("GET", "/events/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(BodyJson(read)["data"], (Json{{"n", 1}}));
  EXPECT_EQ(BodyJson(read)["type"], "e2e.single");

  // Both have the 36 characters of a UUID, so a length check would not catch them. The second even
  // has 32 hex digits and four hyphens, but with the hyphens at the end.
  for (const char* bad : {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "0123456789abcdef0123456789abcdef----"}) {
    for (const char* method : {"GET", "DELETE"}) {
      HttpResponse r = Api(method, std::string("/events/") + bad);
      EXPECT_EQ(r.status, 422) << method << " " << bad;
      EXPECT_EQ(r.body, ApiError("Invalid id"));
    }
  }
  // The same unknown id is answered in two ways: 422 with a JSON error on reading, 404 with plain
  // text on deleting.
  HttpResponse missing = Api("GET", std::string("/events/") + kMissingId);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, ApiError("Failed to fetch event: record not found"));
  HttpResponse gone = Api("DELETE", std::string("/events/") + kMissingId);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Not Found");

  HttpResponse deleted = Api("DELETE", "/events/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "OK");
  EXPECT_EQ(Sql("SELECT count(*) FROM event WHERE id::text = $1", {id})[0][0].as<int>(), 0);
}

TEST_F(Inspect, StorePrefixesAndItemsSkipReservedAndExpired) {
  // These five live keys make up the count of 5 expected for the prefix; the expired "abOld" is
  // not counted.
  for (const char* key : {"abOne", "ABtwo", "aBthree", "xab", "ab_"}) InsertItem("e2e-app", key);
  InsertItem("e2e-app", "abOld", "-1 second");
  InsertItem("e2e-gone", "x", "-1 second");
  InsertItem("__web", "e2e-session");

  Json prefixes = BodyJson(Api("GET", "/stores/prefixes"));
  ASSERT_TRUE(prefixes.is_array()) << prefixes;
  EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), Json{{"prefix", "e2e-app"}, {"items", 5}}), prefixes.end())
      << prefixes;
  // `__web` holds a live item but is reserved, and "e2e-gone" holds nothing but an expired one, so
  // neither may be listed.
  for (const auto& p : prefixes) {
    EXPECT_NE(p["prefix"], "__web");
    EXPECT_NE(p["prefix"], "e2e-gone");
  }

  struct Refusal {
    std::string query, error;
  } refusals[] = {{"", "missing or invalid prefix"},
                  {"prefix=abc", "missing or invalid prefix"},
                  {"prefix=__web", "prefix not allowed"},
                  {"prefix=__flow", "prefix not allowed"}};
  for (const auto& r : refusals) {
    HttpResponse a = Api("GET", "/stores/items?" + r.query);
    EXPECT_EQ(a.status, 422) << r.query;
    EXPECT_EQ(a.body, ApiError(r.error)) << r.query;
  }

  // "ab*" matches without regard to case; expired items are left out.
  std::vector<std::string> ab = ItemKeys("prefix=e2e-app&key=ab*");
  // Sorted here by byte value, so the check does not depend on how the server orders mixed case:
  // capitals come before "_", and "_" before small letters.
  std::sort(ab.begin(), ab.end());
  EXPECT_EQ(ab, (std::vector<std::string>{"ABtwo", "aBthree", "abOne", "ab_"}));
  EXPECT_EQ(ItemKeys("prefix=e2e-app").size(), 5u);
  // The pattern must match the whole key: "ABtwo" contains a b but does not end in one.
  EXPECT_EQ(ItemKeys("prefix=e2e-app&key=*b").size(), 1u);  // "xab"
  // `%5C` is a backslash. PostgreSQL raises an error for a LIKE pattern that ends in its escape
  // character, so this input needs care on the server; ItemKeys also checks for the 200.
  EXPECT_TRUE(ItemKeys("prefix=e2e-app&key=ab%5C").empty());  // a trailing backslash is no error

  HttpResponse list = Api("GET", "/stores/items?prefix=e2e-app&key=xab");
  Json row = BodyJson(list)[0];
  // The list gives an empty val although the item stores one. The flow fields are empty because
  // InsertItem names no flow.
  EXPECT_EQ(row["val"], "");
  EXPECT_EQ(row["created_flow_id"], "");
  EXPECT_EQ(row["created_flow_name"], "");
  EXPECT_TRUE(row["expires_at"].is_null());

  // Thirty rows a page, in key order.
  for (int i = 0; i < 31; ++i) InsertItem("e2e-page", "k" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  // The numbers are padded to two digits so that text order is number order, "k09" before "k10".
  // The 31 rows split into k00 to k29 and a second page with k30 alone.
  std::vector<std::string> first = ItemKeys("prefix=e2e-page");
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.front(), "k00");
  EXPECT_EQ(first.back(), "k29");
  EXPECT_EQ(ItemKeys("prefix=e2e-page&page=2"), std::vector<std::string>{"k30"});
  EXPECT_EQ(ItemKeys("prefix=e2e-page&page=-1").size(), 30u);
}

TEST_F(Inspect, StoreItemReadAndDelete) {
  const std::string live = InsertItem("e2e-one", "live");
  const std::string expired = InsertItem("e2e-one", "old", "-1 second");
  const std::string reserved = InsertItem("__web", "e2e-keep");

  HttpResponse read = Api("GET", "/stores/items/" + live);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(BodyJson(read)["val"], (Json{{"v", 1}}));
  EXPECT_EQ(BodyJson(read)["key"], "live");
  EXPECT_EQ(Api("GET", "/stores/items/" + reserved).status, 200);  // shown when its id is known
  HttpResponse old = Api("GET", "/stores/items/" + expired);
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(old.body, ApiError("Not found/expired"));
  EXPECT_EQ(Api("GET", "/stores/items/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz").body, ApiError("Invalid id"));

  HttpResponse refused = Api("DELETE", "/stores/items/" + reserved);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, ApiError("reserved prefix"));
  // Read from the table, to show that the refusal left the row in place.
  EXPECT_EQ(Sql("SELECT count(*) FROM store WHERE id::text = $1", {reserved})[0][0].as<int>(), 1);

  EXPECT_EQ(Api("DELETE", "/stores/items/" + expired).status, 200);  // expired, yet deletable
  EXPECT_EQ(Api("DELETE", "/stores/items/" + live).status, 200);
  EXPECT_EQ(Sql("SELECT count(*) FROM store WHERE prefix = 'e2e-one'")[0][0].as<int>(), 0);
  HttpResponse again = Api("DELETE", "/stores/items/" + live);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Not Found");
  EXPECT_EQ(Api("DELETE", "/stores/items/0123456789abcdef0123456789abcdef----").body, ApiError("Invalid id"));
}

TEST_F(Inspect, NodeCatalogueShowsEachTypeWithoutInternalPorts) {
  HttpResponse r = Api("GET", "/nodespec/all");
  ASSERT_EQ(r.status, 200) << r.body;
  Json catalogue = BodyJson(r);
  ASSERT_TRUE(catalogue.is_object());
  // The core types the other suites run (the full list is checked against the
  // registry by the server's own tests).
  for (const char* type : {"javascript", "status", "subflow", "event"}) EXPECT_TRUE(catalogue.contains(type)) << type;
  for (const auto& [type, spec] : catalogue.items()) {
    EXPECT_EQ(spec["type"], type);
    EXPECT_TRUE(spec.contains("mode_task") && spec.contains("attachments")) << type;
    // A port without the flag counts as not internal, so only an explicit true fails.
    for (const auto& [key, point] : spec["attachments"].items())
      EXPECT_NE(point.value("internal", false), true) << type << "." << key;
  }
}

}  // namespace
}  // namespace quelta::e2e
