/*
 * Runs the node against small HTTP peers on the local machine and checks both ends of the
 * exchange: the request the peer recorded and the record the node emitted. A test points `url` at
 * a TestPeer, runs the node through NodeHarness and reads the emission by port. RunNode serves the
 * runs that must succeed; tests that expect an error return, or need the node or its stores
 * afterwards, drive the harness themselves. Many tests are tables of cases whose expectations
 * cover whole records, so an extra key fails them as a wrong value would. The proxy tests change
 * process-wide environment variables and restore them when their scope ends.
 */
#include "pkg/nodes/x_http/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pkg/nodes/x_http/test_peer.h"
#include "pkg/nodes/testing/node_harness.h"

namespace quelta::nodes::x_http {
namespace {

using ::quelta::nodes::testing::J;
using ::quelta::nodes::testing::NodeHarness;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using x_http::testing::Reply;
using x_http::testing::SeenRequest;
using x_http::testing::TestPeer;

// The plain successful answer, for tests in which the request matters more than the response.
std::string Ok(const SeenRequest&) { return Reply(200, "application/json", R"({"a": 1})"); }

// Runs one execution against `config`; the emissions are in the harness.
NodeHarness RunNode(Json config, Json input = Json::object()) {
  // The node is local and gone on return; what it emitted lives on in the harness. An error return
  // counts as a test failure here, so tests that want one cannot use this helper.
  NodeHarness h(std::move(config), std::move(input));
  Node node;
  Result<void> r = h.Run(node);
  EXPECT_TRUE(r) << r.error().message;
  return h;
}

TEST(HttpNode, Spec) {
  nodespec::NodeSpec spec = Node().Spec();
  // The identifier joins the first two arguments of CreateNodeSpec with two dashes.
  EXPECT_EQ(spec.Identifier, "http--0");
  EXPECT_EQ(spec.Name, "HTTP Client");
  EXPECT_EQ(spec.Description, "Make HTTP requests");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_FALSE(spec.Cache);
  EXPECT_EQ(spec.Attachments.size(), 3u);
  EXPECT_EQ(spec.Attachments.at("error").Name, "Error");
  std::vector<std::pair<std::string, int64_t>> orders;
  // Compared as key and order together, in any sequence. A field added to the spec without an
  // entry here fails the test, as does a changed order number.
  for (const auto& [key, f] : spec.Fields) orders.emplace_back(key, f.Order);
  EXPECT_THAT(orders, ::testing::UnorderedElementsAreArray(std::vector<std::pair<std::string, int64_t>>{
                          {"url", 0}, {"method", 10}, {"timeout_ms", 11}, {"sendInputData", 20},
                          {"emitRequestUri", 21}, {"emitResponseBody", 22}, {"emitResponseHeaders", 23},
                          {"allowInsecureCertificates", 24}, {"basic_auth_username", 30},
                          {"basic_auth_password", 31}, {"headers", 50}, {"query", 60}, {"form_data", 65},
                          {"success_status", 70}, {"body", 80}, {"jsAfter", 90}}));
  const nodespec::TField& method = spec.Fields.at("method");
  ASSERT_EQ(method.Options.size(), 8u);
  // The options follow the order of kMethods, where TRACE is the last of the eight.
  EXPECT_EQ(method.Options.back().Value, "TRACE");
  EXPECT_EQ(spec.Fields.at("headers").DefaultValue, J(R"({"Accept": "application/json"})"));
  EXPECT_EQ(spec.Fields.at("form_data").MapKeyName, "Key");
  EXPECT_EQ(spec.Fields.at("success_status").Structure, "array");
  EXPECT_EQ(spec.Fields.at("body").UiType, "json");
  EXPECT_TRUE(spec.Fields.at("jsAfter").IsRequired);
  // The URL may hold an expression, while the method has to be one of the fixed options.
  EXPECT_TRUE(spec.Fields.at("url").SupportsExpression);
  EXPECT_FALSE(spec.Fields.at("method").SupportsExpression);
}

// Some configurations break two rules at once to pin which is reported: a numeric url with method
// "nope" names the URL, and "{nope" with timeout 5 names the body. In the case with body 7 the
// timeout is reported, which shows that a body that is not text counts as absent. An empty message
// means the configuration passes.
TEST(HttpNode, CheckConfigRulesInOrder) {
  const nodes::testing::ConfigCase cases[] = {
      {J(R"({"url": "http://x", "method": "GET"})"), ""},
      {J(R"({"method": "GET"})"), "URL is required"},
      {J(R"({"url": 5, "method": "nope"})"), "URL is required"},
      {J(R"({"url": "http://x"})"), "method is required"},
      {J(R"({"url": "http://x", "method": "get"})"), "unsupported request method: get"},
      {J(R"({"url": "http://x", "method": "POST", "body": "{nope", "timeout_ms": 5})"),
       "request body contains invalid JSON"},
      {J(R"({"url": "http://x", "method": "POST", "body": 7, "timeout_ms": 999.9})"),
       "request timeout must be between 1000ms and 20000ms"},
      {J(R"({"url": "http://x", "method": "GET", "timeout_ms": 500})"),
       "request timeout must be between 1000ms and 20000ms"},
      {J(R"({"url": "http://x", "method": "GET", "timeout_ms": 20001})"),
       "request timeout must be between 1000ms and 20000ms"},
      {J(R"({"url": "http://x", "method": "GET", "timeout_ms": "500"})"), ""},  // a text counts as 10000
      {J(R"({"url": "http://x", "method": "GET", "timeout_ms": 20000.7})"), ""},
      {J(R"({"url": "http://x", "method": "POST", "body": "{}", "form_data": {"a": "1"}})"),
       "request body cannot be used with form data or node input data"},
      {J(R"({"url": "http://x", "method": "POST", "body": "{}", "sendInputData": true})"),
       "request body cannot be used with form data or node input data"},
      {J(R"({"url": "http://x", "method": "POST", "sendInputData": true, "form_data": {"a": "1"}})"),
       "node input data cannot be used with form data or a body"},
      // Non-text form values and a non-boolean flag do not count.
      {J(R"({"url": "http://x", "method": "POST", "body": "{}", "form_data": {"a": 1}, "sendInputData": 1})"),
       ""},
      {J(R"({"url": "http://x", "method": "GET", "form_data": {"a": "1"}})"), ""},  // refused only at run time
  };
  nodes::testing::ExpectConfigChecks(Node(), cases);
}

// CheckConfig would refuse 500 and 60000, yet the run goes ahead with the nearest bound. "abc" is
// no number and gives the 10000 fallback, and 2500.9 loses its fraction.
TEST(HttpNode, TimeoutIsClampedAtRunTime) {
  TestPeer peer(Ok);
  for (auto [given, used] : std::vector<std::pair<Json, int64_t>>{
           {500, 1000}, {60000, 20000}, {"abc", 10000}, {2500.9, 2500}}) {
    NodeHarness h(Json{{"url", peer.Url("/")}, {"timeout_ms", given}});
    Node node;
    ASSERT_TRUE(h.Run(node));
    // The node's own field is compared because the limit cannot be seen in the emitted record.
    EXPECT_EQ(node.TimeoutMs, used) << given;
  }
}

// The request as the peer saw it, per configuration.
TEST(HttpNode, RequestAsThePeerSawIt) {
  // The header map names only what a case cares about; other headers the peer saw are not
  // compared. Method, target and body are compared in each case.
  struct Case {
    const char* name;
    Json config;  // "url" is a path on the peer
    Json input;
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names; "<absent>" for none
    std::string body;
  };
  // The same text that SeenRequest gives for a header it does not have, so absence can be expected
  // like a value.
  const std::string kAbsent = "<absent>";
  // The Basic values decode to ":pw" and "ann:s3", so a password alone is enough and the separator
  // is still sent. In the query case the URL's own a=1 stays in front and "x y&" becomes "x+y%26".
  // The JSON body keeps its double space, as it is sent as typed, while input data is serialized
  // anew with sorted keys and escaped <, & and >. The HEAD and OPTIONS cases keep the Content-Type
  // but send neither body nor length.
  const Case cases[] = {
      {"plain GET", J(R"({"url": "/p"})"), Json::object(), "GET", "/p",
       {{"accept", kAbsent}, {"user-agent", "quelta"}, {"content-type", kAbsent}, {"authorization", kAbsent}},
       ""},
      {"given user agent in any case", J(R"({"url": "/p", "headers": {"uSeR-aGeNt": "me", "accept": "a/b"}})"),
       Json::object(), "GET", "/p", {{"user-agent", "me"}, {"accept", "a/b"}}, ""},
      {"basic auth replaces Authorization", J(R"({"url": "/p", "basic_auth_password": "pw",
          "headers": {"authorization": "Bearer x"}})"),
       Json::object(), "GET", "/p", {{"authorization", "Basic OnB3"}}, ""},
      {"basic auth user and password", J(R"({"url": "/p", "basic_auth_username": "ann", "basic_auth_password": "s3"})"),
       Json::object(), "GET", "/p", {{"authorization", "Basic YW5uOnMz"}}, ""},
      {"query after the URL's own", J(R"({"url": "/p?a=1", "query": {"b": "x y&", "a": "2"}})"), Json::object(),
       "GET", "/p?a=1&a=2&b=x+y%26", {}, ""},
      {"query on a blank query", J(R"({"url": "/p?", "query": {"a": "2"}})"), Json::object(), "GET", "/p?a=2", {},
       ""},
      {"lower-case method goes upper", J(R"({"url": "/p", "method": "delete"})"), Json::object(), "DELETE", "/p",
       {}, ""},
      {"JSON body", J(R"({"url": "/p", "method": "POST", "body": "{\"z\": 1,  \"a\": 2}"})"), Json::object(), "POST",
       "/p", {{"content-type", "application/json; charset=utf-8"}}, R"({"z": 1,  "a": 2})"},
      {"JSON body keeps a given type", J(R"({"url": "/p", "method": "PUT", "body": "[1]",
          "headers": {"content-type": "application/vnd+json"}})"),
       Json::object(), "PUT", "/p", {{"content-type", "application/vnd+json"}}, "[1]"},
      {"form data", J(R"({"url": "/p", "method": "PATCH", "form_data": {"b": "x y", "a": "é"}, "body": 5,
          "headers": {"Content-Type": "text/plain"}})"),
       Json::object(), "PATCH", "/p", {{"content-type", "application/x-www-form-urlencoded"}}, "a=%C3%A9&b=x+y"},
      {"input data as JSON", J(R"({"url": "/p", "method": "POST", "sendInputData": true})"),
       J(R"({"b": "<&>", "a": 1})"), "POST", "/p", {{"content-type", "application/json; charset=utf-8"}},
       R"({"a":1,"b":"\u003c\u0026\u003e"})"},
      {"input text as raw text", J(R"({"url": "/p", "method": "POST", "sendInputData": true,
          "headers": {"content-type": "text/plain"}})"),
       "hello", "POST", "/p", {{"content-type", "text/plain"}}, "hello"},
      {"input text with a JSON type stays JSON", J(R"({"url": "/p", "method": "POST", "sendInputData": true,
          "headers": {"content-type": "application/json"}})"),
       "hello", "POST", "/p", {{"content-type", "application/json"}}, "\"hello\""},
      {"HEAD drops the body, keeps its type", J(R"({"url": "/p", "method": "HEAD", "body": "{}"})"),
       Json::object(), "HEAD", "/p", {{"content-type", "application/json; charset=utf-8"},
                                      {"content-length", kAbsent}}, ""},
      {"OPTIONS drops the body", J(R"({"url": "/p", "method": "OPTIONS", "form_data": {"a": "1"}})"),
       Json::object(), "OPTIONS", "/p", {{"content-type", "application/x-www-form-urlencoded"},
                                         {"content-length", kAbsent}}, ""},
      {"POST without a body", J(R"({"url": "/p", "method": "POST"})"), Json::object(), "POST", "/p",
       {{"content-length", "0"}, {"content-type", kAbsent}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so that the count of one request below holds.
    TestPeer peer(Ok);
    Json config = c.config;
    // The table can hold only paths, because the peer's port is known once it runs. The
    // configuration is copied first since the table is const.
    config["url"] = peer.Url(config["url"].get<std::string>());
    NodeHarness h = RunNode(config, c.input);
    EXPECT_EQ(h.Only("out").at("status_code"), Json(200));
    // Fatal on purpose: the next line indexes the first request.
    ASSERT_EQ(peer.Requests().size(), 1u);
    const SeenRequest r = peer.Requests()[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << name;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HttpNode, HeaderNamesGoOutCanonical) {
  TestPeer peer(Ok);
  RunNode(Json{{"url", peer.Url("/")}, {"headers", {{"x-my-HEADER", "1"}, {"ACCEPT", "text/html"}}}});
  // The added line end lets the last header match as well. With a line end on both sides, each
  // pattern has to cover a whole header line, spelling of the name included.
  const std::string head = peer.Requests().at(0).head + "\r\n";
  EXPECT_THAT(head, HasSubstr("\r\nX-My-Header: 1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAccept: text/html\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: quelta\r\n"));
}

TEST(HttpNode, MultipartFormData) {
  TestPeer peer(Ok);
  // The type is given without a boundary. The node removes it and leaves the header to the client,
  // which knows the boundary it writes between the parts.
  RunNode(Json{{"url", peer.Url("/")}, {"method", "POST"}, {"form_data", {{"a", "1"}, {"b", "two"}}},
               {"headers", {{"content-type", "multipart/form-data"}}}});
  const SeenRequest r = peer.Requests().at(0);
  // Only the start is fixed, since the boundary is the client's choice.
  EXPECT_THAT(r.Header("content-type"), StartsWith("multipart/form-data; boundary="));
  // The value follows the blank line directly, so a part carries no header besides its
  // disposition.
  EXPECT_THAT(r.body, HasSubstr("Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"));
  EXPECT_THAT(r.body, HasSubstr("Content-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n"));
}

TEST(HttpNode, BodySourcesTheRequestCannotCarryFailTheNode) {
  TestPeer peer(Ok);
  struct Case {
    Json config;
    bool jsonInput;
    const char* error;
  };
  // The second case names no method and relies on the GET fallback. The third uses POST to get
  // past the GET rule and reach the check of the input format.
  for (const Case& c : std::vector<Case>{
           {Json{{"method", "GET"}, {"form_data", {{"a", "1"}}}}, true, "method GET does not support a request body"},
           {Json{{"sendInputData", true}}, true, "method GET does not support a request body"},
           {Json{{"method", "POST"}, {"sendInputData", true}}, false, "non-JSON node input data is not supported"},
       }) {
    Json config = c.config;
    config["url"] = peer.Url("/");
    NodeHarness h(config);
    // Changing the format is enough to make the input count as something other than JSON; its data
    // stays as it was.
    if (!c.jsonInput) h.Ctx.InputEnv.Format = data::kFormatNone;
    Node node;
    Result<void> r = h.Run(node);
    ASSERT_FALSE(r) << config.dump();
    EXPECT_EQ(r.error().message, c.error);
    // These are error returns and not records on "error", so the harness must hold no emission.
    EXPECT_TRUE(h.Outputs->empty());
  }
  // One peer serves all the cases, so this shows that none of them sent anything.
  EXPECT_TRUE(peer.Requests().empty());
}

// The emitted record per answer of the peer.
TEST(HttpNode, ResultRecord) {
  // Longer than the limit of 256 * 1024 = 262144 bytes.
  const std::string big(300000, 'x');
  const std::string limitText = "response body > 256 KiB limit";
  struct Case {
    const char* name;
    std::string reply;
    Json config;  // added to {"url": peer}
    std::string port;
    Json want;  // the whole record
  };
  // `body_bytes` counts the text after conversion to UTF-8. The ISO-8859-1 reply sends 4 bytes and
  // reports 5, since "é" takes two; the windows-1252 page sends 37 and reports 39, since the euro
  // sign takes three. The UTF-16 reply is 12 bytes with its mark and reports 6 for ["é"]; its
  // length is passed explicitly because the text contains NUL bytes. The first case reports 17, so
  // the ignored text after the JSON value is counted too.
  const Case cases[] = {
      {"JSON body", Reply(200, "application/json", R"({"a": 1} trailing)"), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": {"a": 1}, "body_bytes": 17,
             "isJson": true})")},
      {"not found, no success list", Reply(404, "text/plain", "gone"), Json::object(), "error",
       J(R"({"ok": false, "status_code": 404, "status_text": "404 Status", "body": "gone", "body_bytes": 4,
             "isJson": false})")},
      {"status outside the success list", Reply(200, "", ""), J(R"({"success_status": [201]})"), "error",
       J(R"({"ok": false, "status_code": 200, "status_text": "200 OK", "error": "unexpected response status code"})")},
      {"status in the success list", Reply(404, "", ""), J(R"({"success_status": [404, "x", 201.5]})"), "out",
       J(R"({"ok": true, "status_code": 404, "status_text": "404 Status"})")},
      {"a JSON type in capitals", Reply(200, "APPLICATION/JSON", "{}"), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body_bytes": 2, "isJson": false,
             "error": "response body is unsupported, or could not be read as text"})")},
      {"JSON that does not parse replaces the status error", Reply(500, "application/json", "{nope"),
       J(R"({"success_status": [200]})"), "error",
       J(R"({"ok": false, "status_code": 500, "status_text": "500 Status", "body_bytes": 5, "isJson": false,
             "error": "could not parse response body as JSON"})")},
      {"an empty JSON body adds nothing", Reply(200, "application/json", ""), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK"})")},
      {"XML is text", Reply(200, "application/xml", "<a/>"), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": "<a/>", "body_bytes": 4,
             "isJson": false})")},
      {"unsupported type", Reply(200, "image/png", "\x89PNG"), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body_bytes": 4, "isJson": false,
             "error": "response body is unsupported, or could not be read as text"})")},
      {"no type and no length: not read", Reply(200, "", "abc", "", false), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK"})")},
      {"declared length past the limit", Reply(200, "text/plain", big), Json::object(), "out",
       Json{{"ok", true}, {"status_code", 200}, {"status_text", "200 OK"}, {"error", limitText}}},
      {"ISO-8859-1 by its charset", Reply(200, "text/plain; charset=ISO-8859-1", "caf\xE9"), Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": "café", "body_bytes": 5,
             "isJson": false})")},
      {"UTF-16 by its byte-order mark", Reply(200, "application/json", std::string("\xFF\xFE[\0\"\0\xE9\0\"\0]\0", 12)),
       Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": ["é"], "body_bytes": 6,
             "isJson": true})")},
      {"HTML by its meta element", Reply(200, "text/html", "<meta charset=\"windows-1252\"><p>\x80</p>"),
       Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK",
             "body": "<meta charset=\"windows-1252\"><p>€</p>", "body_bytes": 39, "isJson": false})")},
      {"an unknown charset leaves the bytes", Reply(200, "text/plain; charset=x-nope", "caf\xC3\xA9"),
       Json::object(), "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": "café", "body_bytes": 5,
             "isJson": false})")},
      {"XML is never converted", Reply(200, "application/xml; charset=ISO-8859-1", "\xC3\xA9"), Json::object(),
       "out",
       J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": "é", "body_bytes": 2,
             "isJson": false})")},
      {"headers, URI and insecure on request", Reply(204, "", "", "Set-Cookie: a=1\r\nset-cookie: b=2\r\n"),
       J(R"({"emitResponseHeaders": true, "emitRequestUri": true, "allowInsecureCertificates": true,
             "emitResponseBody": false, "query": {"q": "1"}})"),
       "out",
       J(R"({"ok": true, "insecure": true, "status_code": 204, "status_text": "204 Status", "uri": "URL",
             "response_headers": {"Set-Cookie": "a=1; b=2", "Content-Length": "0", "Connection": "close"}})")},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nshort",
       Json::object(), "out", Json()},  // checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies with the prepared text whatever was asked; the case outlives the peer, so a
    // reference is enough.
    TestPeer peer([&](const SeenRequest&) { return c.reply; });
    Json config = c.config;
    config["url"] = peer.Url("/r");
    NodeHarness h = RunNode(config);
    Json got = h.Only(c.port);
    // A null expectation marks the reply that declares 100 bytes and sends 5. The end of its
    // message comes from the client, so only the node's own prefix is compared, and no partial
    // body may appear.
    if (c.want.is_null()) {
      EXPECT_THAT(got.at("error").get<std::string>(), StartsWith("could not read response body: "));
      EXPECT_FALSE(got.contains("body"));
      continue;
    }
    Json want = c.want;
    // "URL" in the table stands in for the peer's address. The configured one is expected, without
    // the "?q=1" that was added to the request.
    if (want.contains("uri")) want["uri"] = config["url"];
    // Whole records are compared, which also proves that keys such as `error` or `body` are
    // missing where a case does not list them.
    EXPECT_EQ(got, want);
  }
}

// With no Content-Length the early check in Run has nothing to go by, so the limit has to be
// noticed while the body is being read.
TEST(HttpNode, BodyPastTheLimitWithoutDeclaredLengthIsCutAndReported) {
  const std::string big(300000, 'x');
  // The second type is one whose text would not be emitted anyway; the size error must win over
  // the one for unsupported content.
  for (const char* type : {"text/plain", "application/octet-stream"}) {
    TestPeer peer([&](const SeenRequest&) { return Reply(200, type, big, "", false); });
    Json got = RunNode(Json{{"url", peer.Url("/")}}).Only("out");
    // Exactly 256 * 1024, the part that was kept, not the 300000 bytes the peer had to send.
    EXPECT_EQ(got.at("body_bytes"), Json(262144)) << type;
    EXPECT_EQ(got.at("error"), Json("response body > 256 KiB limit")) << type;
    // Too large a body is reported but does not make a 200 a failure.
    EXPECT_EQ(got.at("ok"), Json(true));
  }
  // A HEAD answer that declares too much is reported though no body comes.
  TestPeer head([&](const SeenRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n";
  });
  // There is no Content-Type here; the declared length alone brings Run to the size check.
  EXPECT_EQ(RunNode(Json{{"url", head.Url("/")}, {"method", "HEAD"}}).Only("out").at("error"),
            Json("response body > 256 KiB limit"));
}

TEST(HttpNode, ExchangeFailures) {
  // Sleeps half a second longer than the 1000 ms the cases below allow, so the client gives up
  // before the answer is ready.
  TestPeer slow([](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Reply(200, "text/plain", "late");
  });
  int closedPort = 0;
  {
    // Starting a peer and letting it go yields a port that was just free, where nothing should be
    // listening when the case connects.
    TestPeer gone(Ok);
    closedPort = gone.Port();
  }
  struct Case {
    std::string url;
    const char* error;  // a prefix
  };
  // The .invalid domain is reserved and never resolves, so that case needs no network. The last
  // two texts are the client's own, passed on unchanged.
  for (const Case& c : std::vector<Case>{
           {slow.Url("/"), "request timed out"},
           {"http://no-such-host.invalid/", "no such host"},
           {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "Failed to connect"},
           {"file:///etc/passwd", "Protocol \"file\" not supported"},
       }) {
    // 1000 is the shortest limit the node accepts, which keeps the slow case short.
    Json got = RunNode(Json{{"url", c.url}, {"timeout_ms", 1000}}).Only("error");
    EXPECT_THAT(got.at("error").get<std::string>(), StartsWith(c.error)) << c.url;
    // A failure without a response must leave no status entries behind.
    EXPECT_EQ(got.size(), 2u) << got.dump();  // ok and error only
  }
}

// Flow data in a header, the URL, the method, a multipart part name or the
// basic-auth user name must not be able to end a line on the wire: the node
// fails on error naming the field, and nothing is sent.
TEST(HttpNode, BytesThatWouldBreakTheRequestAreRefusedBeforeSending) {
  using namespace std::string_literals;
  // One header value that contains the end of a request and the start of another, so anything let
  // through would be plain to see at the peer.
  const std::string smuggled =
      "bob\r\nContent-Length: 0\r\n\r\nDELETE /admin/everything HTTP/1.1\r\nHost: internal\r\nX-Y: z";
  struct Case {
    Json config;  // "url" is a path on the peer unless it starts with "http"
    const char* error;
  };
  // The cases with a NUL byte carry the s suffix because a plain literal would end at that byte:
  // "a\0b"s keeps three bytes, "a\0b" converted to a string only one. The user name "u:v" breaks
  // no line but would move the border between name and password.
  const Case cases[] = {
      {Json{{"headers", {{"X-Name", smuggled}}}}, "header \"X-Name\" value contains a CR, LF or NUL byte"},
      {Json{{"headers", {{"X-Name", "a\nb"}}}}, "header \"X-Name\" value contains a CR, LF or NUL byte"},
      {Json{{"headers", {{"X-Name", "a\0b"s}}}}, "header \"X-Name\" value contains a CR, LF or NUL byte"},
      {Json{{"headers", {{"X-A\r\nX-B", "1"}}}}, "header name is not an HTTP token"},
      {Json{{"headers", {{"X A", "1"}}}}, "header name is not an HTTP token"},
      {Json{{"headers", {{"X:A", "1"}}}}, "header name is not an HTTP token"},
      {Json{{"url", "/x\r\nX-Injected: 1"}}, "URL contains a CR, LF or NUL byte"},
      {Json{{"url", "/x\0/y"s}}, "URL contains a CR, LF or NUL byte"},
      {Json{{"method", "GET / HTTP/1.1\r\nX: y"}}, "request method is not an HTTP token"},
      {Json{{"basic_auth_username", "u\r\nX: y"}, {"basic_auth_password", "p"}},
       "basic auth username contains a CR, LF or NUL byte"},
      {Json{{"basic_auth_username", "u:v"}, {"basic_auth_password", "p"}}, "basic auth username contains ':'"},
      {Json{{"method", "POST"}, {"form_data", {{"a\r\nX: 1", "v"}}},
            {"headers", {{"Content-Type", "multipart/form-data"}}}},
       "form data name contains a CR, LF or NUL byte"},
  };
  for (const Case& c : cases) {
    TestPeer peer(Ok);
    Json config = c.config;
    config["url"] = peer.Url(config.value("url", "/"));
    Json got = RunNode(config).Only("error");
    // Compared as a whole: the refusal names the field and adds nothing else.
    EXPECT_EQ(got, (Json{{"ok", false}, {"error", c.error}})) << c.config.dump();
    // A loop instead of a count, so that a failure prints what the peer received.
    for (const SeenRequest& r : peer.Requests()) {
      ADD_FAILURE() << c.error << ": the peer saw " << r.head << "|" << r.rest;
    }
  }
  // Query and form (urlencoded) values are encoded: they cannot break a line.
  TestPeer peer(Ok);
  // The same kinds of bytes in places where the node encodes them, so this run has to succeed.
  RunNode(Json{{"url", peer.Url("/q")}, {"method", "POST"}, {"query", {{"a\r\n", "b\r\n"}}},
               {"form_data", {{"c\r\n", "d\0"s}}}});
  ASSERT_EQ(peer.Requests().size(), 1u);
  // CR and LF become %0D and %0A in names and values alike, and the NUL in the form value becomes
  // %00.
  EXPECT_EQ(peer.Requests()[0].target, "/q?a%0D%0A=b%0D%0A");
  EXPECT_EQ(peer.Requests()[0].body, "c%0D%0A=d%00");
}

// A redirect that turns a POST into a GET drops the body and the body's
// Content-Type; one that keeps the method (307, 308) keeps both.
TEST(HttpNode, RedirectToGetDropsTheBodyAndItsType) {
  for (int status : {301, 302, 303, 307, 308}) {
    // Redirects the first target only, so that each run ends after two requests.
    TestPeer peer([status](const SeenRequest& r) {
      if (r.target == "/form") return Reply(status, "", "", "Location: /landed\r\n");
      return Reply(200, "text/plain", "ok");
    });
    RunNode(Json{{"url", peer.Url("/form")}, {"method", "POST"}, {"body", R"({"a": 1})"},
                 {"headers", {{"X-Kept", "1"}}}});
    const std::vector<SeenRequest> seen = peer.Requests();
    // Fatal, because the second request is taken by index next.
    ASSERT_EQ(seen.size(), 2u) << status;
    const SeenRequest& landed = seen[1];
    // Only what describes the body is dropped; other headers go along in both groups.
    EXPECT_EQ(landed.Header("x-kept"), "1") << status;
    // Splits the list into 301, 302 and 303, which turn the POST into a GET, and 307 and 308,
    // which repeat it.
    if (status <= 303) {
      EXPECT_EQ(landed.method, "GET") << status;
      EXPECT_EQ(landed.Header("content-type"), "<absent>") << status;
      // Not even a length of 0 may remain, as the GET has no body to describe.
      EXPECT_EQ(landed.Header("content-length"), "<absent>") << status;
      EXPECT_EQ(landed.body, "") << status;
    } else {
      EXPECT_EQ(landed.method, "POST") << status;
      EXPECT_EQ(landed.Header("content-type"), "application/json; charset=utf-8") << status;
      EXPECT_EQ(landed.body, R"({"a": 1})") << status;
    }
  }
}

// A peer that redirects `hops` times on itself, then answers.
std::string Redirecting(const SeenRequest& r, int hops) {
  // The target is the counter: "/3" gives 3, which redirects to "/4" as long as it is below
  // `hops`. A run therefore needs hops + 1 requests to get its answer.
  int n = std::stoi(r.target.substr(1));
  if (n < hops) return Reply(302, "", "", "Location: /" + std::to_string(n + 1) + "\r\n");
  return Reply(200, "text/plain", "done after " + std::to_string(n));
}

TEST(HttpNode, RedirectsStopAfterTenRequests) {
  // Nine redirects, "/0" to "/8", and the answer at "/9" make exactly ten requests, the most that
  // is allowed.
  TestPeer nine([](const SeenRequest& r) { return Redirecting(r, 9); });
  EXPECT_EQ(RunNode(Json{{"url", nine.Url("/0")}}).Only("out").at("body"), Json("done after 9"));
  EXPECT_EQ(nine.Requests().size(), 10u);

  // This chain would need twelve requests. The node stops after "/9", so the peer again sees ten.
  TestPeer eleven([](const SeenRequest& r) { return Redirecting(r, 11); });
  Json got = RunNode(Json{{"url", eleven.Url("/0")}}).Only("error");
  EXPECT_THAT(got.at("error").get<std::string>(), HasSubstr("redirects"));
  // The last redirect is not passed off as the result: its 302 does not appear in the record.
  EXPECT_FALSE(got.contains("status_code"));
  EXPECT_EQ(eleven.Requests().size(), 10u);
}

TEST(HttpNode, CredentialsStayWithTheirHost) {
  TestPeer other(Ok);
  // "/same" leads back to this peer. "/cross" leads to the other one under the name localhost, so
  // both host and port differ.
  TestPeer first([&](const SeenRequest& r) {
    if (r.target == "/same") return Reply(307, "", "", "Location: /landed\r\n");
    if (r.target == "/cross") return Reply(307, "", "", "Location: " + other.Url("/landed", "localhost") + "\r\n");
    return Reply(200, "text/plain", "ok");
  });
  // Covers the header the node builds from the basic auth fields as well as one written by hand.
  for (Json auth : {Json{{"basic_auth_username", "u"}, {"basic_auth_password", "p"}},
                    Json{{"headers", {{"Authorization", "Bearer t"}}}}}) {
    auth["url"] = first.Url("/same");
    RunNode(auth);
    auth["url"] = first.Url("/cross");
    RunNode(auth);
  }
  std::vector<SeenRequest> seen = first.Requests();
  // Each kind of credentials makes three requests here: "/same", its "/landed" and "/cross".
  // Indexes 1 and 4 are therefore the two that followed a redirect within the host.
  ASSERT_EQ(seen.size(), 6u);
  // "dTpw" is Base64 for "u:p".
  EXPECT_EQ(seen[1].Header("authorization"), "Basic dTpw");  // the same host: sent again
  EXPECT_EQ(seen[4].Header("authorization"), "Bearer t");
  ASSERT_EQ(other.Requests().size(), 2u);
  // The other peer was reached once for each kind, and neither may arrive there.
  for (const SeenRequest& r : other.Requests()) EXPECT_EQ(r.Header("authorization"), "<absent>");
}

// Sets environment variables for one scope and restores them.
class ScopedEnv {
 public:
  // Clears the listed names before setting the given ones, so proxy settings of the machine
  // running the tests cannot influence a case.
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const char* name : kNames) {
      // A variable that was not set leaves no entry and so stays unset after the scope, which is
      // not the same as being set to empty text.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Clearing comes first: a name set by the test but absent before would otherwise survive the
    // restoring loop.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // A variable must be listed here to be saved and removed. One that is only passed to the
  // constructor would stay set for later tests, which is why the two longer names are included.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy",  "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",    "HTTP_PROXYX", "no_proxyx"};
  std::map<std::string, std::string> saved_;
};

TEST(HttpNode, ProxiesFromTheEnvironment) {
  TestPeer proxy(Ok);
  // Without a scheme, because one case checks that a bare host and port is accepted as a proxy.
  const std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    std::map<std::string, std::string> env;
    bool proxied;
  };
  for (const Case& c : std::vector<Case>{
           {{{"HTTP_PROXY", "http://" + at}}, true},
           {{{"http_proxy", at}}, true},
           {{{"HTTPS_PROXY", "http://" + at}}, false},  // the URL is plain http
           {{{"HTTP_PROXY", "http://" + at}, {"NO_PROXY", "example.invalid"}}, false},
           {{{"http_proxy", "http://" + at}, {"no_proxy", ".invalid"}}, false},
           // The upper-case name wins; an empty value counts as none.
           {{{"HTTP_PROXY", "http://" + at}, {"http_proxy", "http://127.0.0.1:1"}}, true},
           {{{"HTTP_PROXY", ""}, {"http_proxy", "http://" + at}}, true},
           {{{"HTTP_PROXY", "http://" + at}, {"NO_PROXY", ""}, {"no_proxy", "example.invalid"}}, false},
           // A longer name is another variable.
           {{{"HTTP_PROXYX", "http://" + at}}, false},
           {{{"HTTP_PROXY", "http://" + at}, {"no_proxyx", "example.invalid"}}, true},
       }) {
    // Lives for one iteration, so no case sees the variables of the one before.
    ScopedEnv env(c.env);
    // The proxy is shared by all the cases; the difference tells whether this one used it.
    const size_t before = proxy.Requests().size();
    // Taken by position, since the port depends on whether the case was proxied.
    Json got = RunNode(Json{{"url", "http://example.invalid/x"}}).Outputs->at(0).Data();
    ASSERT_EQ(proxy.Requests().size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      // A plain http request through a proxy names the full URL as its target, not just the path.
      EXPECT_EQ(proxy.Requests().back().target, "http://example.invalid/x");
      EXPECT_EQ(got.at("ok"), Json(true));
    } else {
      // Without the proxy the node has to resolve the name itself, which fails for .invalid. The
      // error thus confirms that the proxy was bypassed.
      EXPECT_EQ(got.at("error"), Json("no such host"));
    }
  }
  ScopedEnv env({{"HTTP_PROXY", "http://" + at}});
  TestPeer direct(Ok);  // a loopback host is never proxied
  // HTTP_PROXY is set, yet the request must arrive at `direct` itself, as its address is a
  // loopback one.
  RunNode(Json{{"url", direct.Url("/d")}});
  EXPECT_EQ(direct.Requests().size(), 1u);
}

// A proxy that refuses the tunnel is a transport failure: its answer is not
// the target's status.
TEST(HttpNode, RefusedProxyTunnelIsATransportFailure) {
  // Answers whatever it is asked with a complete HTTP response, which could be mistaken for one
  // from the target.
  TestPeer proxy([](const SeenRequest&) { return Reply(501, "text/plain", "no tunnels here"); });
  ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port())}});
  Json got = RunNode(Json{{"url", "https://example.invalid/x"}}).Only("error");
  // The 501 shows up only in the client's error text and never as `status_code`.
  EXPECT_THAT(got.at("error").get<std::string>(), HasSubstr("CONNECT tunnel failed, response 501"));
  EXPECT_EQ(got.size(), 2u) << got.dump();  // ok and error only
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // For https the client first asks the proxy for a tunnel. As that is refused, this stays the
  // only request and nothing is sent for "/x".
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

TEST(HttpNode, PostRequestScript) {
  // The path selects between a failed and a successful response, so the cases can start from
  // either port.
  TestPeer peer([](const SeenRequest& r) {
    return r.target == "/fail" ? Reply(500, "application/json", R"({"why": "x"})")
                               : Reply(200, "application/json", R"({"n": 2})");
  });
  struct Case {
    const char* path;
    std::string code;
    std::string port;
    Json out;
  };
  // In the first case `$out` gains seen = 2 * 10 and still holds the original body although
  // `$in.body` was overwritten, so the two do not share data. The others pin the port rule: a
  // boolean `ok` moves the result even after a 500, while an array, a text or an `ok` that is not
  // boolean stays on the port the response chose.
  for (const Case& c : std::vector<Case>{
           {"/ok", "$out.seen = $in.body.n * 10; $out.meta = $inmeta.data_type; $in.body = 0", "out",
            J(R"({"ok": true, "status_code": 200, "status_text": "200 OK", "body": {"n": 2}, "body_bytes": 8,
                  "isJson": true, "seen": 20, "meta": "object"})")},
           {"/fail", "$out = {ok: true, why: $in.body.why}", "out", J(R"({"ok": true, "why": "x"})")},
           {"/ok", "$out = {ok: false}", "error", J(R"({"ok": false})")},
           {"/fail", "$out = [1, $in.status_code]", "error", J("[1, 500]")},
           {"/ok", "$out = {ok: 'no'}", "out", J(R"({"ok": "no"})")},
           {"/ok", "$out = 'text'", "out", Json("text")},
       }) {
    SCOPED_TRACE(c.code);
    NodeHarness h = RunNode(Json{{"url", peer.Url(c.path)}, {"jsAfter", c.code}}, J(R"({"in": 1})"));
    EXPECT_EQ(h.Only(c.port), c.out);
  }

  // The harness is kept here to look at the store after the run, which RunNode would allow only
  // through the emission.
  NodeHarness stores(Json{{"url", peer.Url("/ok")}, {"jsAfter", "$data.got = $in.status_code; $meta.x = 1"}});
  Node node;
  ASSERT_TRUE(stores.Run(node));
  // The script's write to `$data` has to reach the store itself, not a copy that ends with the
  // script.
  EXPECT_EQ(stores.DataValue("got"), Json(200.0));
}

TEST(HttpNode, PostRequestScriptFailuresFailTheNode) {
  TestPeer peer(Ok);
  struct Case {
    std::string code, error;
  };
  // Besides running too long and throwing, a script fails by replacing a store with something that
  // is not an object, or by leaving an output that JSON cannot express.
  for (const Case& c : std::vector<Case>{
           {"while (true) {}", "[codeError] execution time limit exceeded"},
           {"throw new Error('boom')", "[codeError] in javascript code: Error: boom"},
           {"$data = 5", "[nodeError] $data must be an object after code executes"},
           {"$web = []", "[nodeError] $web must be an object after code executes"},
           {"$out = function () {}", "[nodeError] $out contains a value that cannot be serialized as JSON data"},
       }) {
    NodeHarness h(Json{{"url", peer.Url("/")}, {"jsAfter", c.code}});
    Node node;
    const auto start = std::chrono::steady_clock::now();
    Result<void> r = h.Run(node);
    ASSERT_FALSE(r) << c.code;
    // Only the start is compared, so text that the script engine may add after it does not matter.
    EXPECT_THAT(r.error().message, StartsWith(c.error));
    // The exchange succeeded, yet the finished record must not be emitted in place of the script's
    // result.
    EXPECT_TRUE(h.Outputs->empty());
    if (c.code.starts_with("while")) {
      // Shows that the endless loop was given its time before being stopped. Only a lower bound is
      // checked, because a slow machine may take longer.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
  }
}

}  // namespace
}  // namespace quelta::nodes::x_http
