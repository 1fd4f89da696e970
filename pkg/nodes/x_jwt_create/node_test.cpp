/*
 * Tests the JWT creating node against an independent implementation, the openssl command line, as
 * well as against fixed expected values. The fixture makes its keys once per suite and shares them
 * through cli_; its Run and Token helpers execute a fresh node and hand back the harness or the
 * token. HMAC signatures are recomputed and compared byte for byte, while ECDSA signatures, which
 * normally differ on each signing, are verified instead, by openssl and by the JWT parsing node.
 * The remaining tests cover the spec, the claims, the optional outputs, and the exact error texts
 * of the check and the run.
 */
#include "pkg/nodes/x_jwt_create/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pkg/nodes/testing/node_harness.h"
#include "pkg/nodes/x_jwt_parse/node.h"
#include "pkg/nodes/x_jwt_parse/openssl_cli_test_support.h"

namespace quelta::nodes::x_jwt_create {
namespace {

using testing::ConfigCase;
using testing::FromB64Url;
using testing::J;
using testing::NodeHarness;
using testing::OpensslCli;

// Drops the fraction of a second, as the claims do, so the two can be compared as integers.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The three segments of a compact token.
struct Segments {
  std::string header, claims, signature, signingInput;
};

Segments Split(const std::string& token) {
  // The first and the last dot bound the claims. For the unsigned token "aa.bb." they are at 2 and
  // 5, which gives "aa", "bb", an empty signature, and "aa.bb" as the signing input.
  const size_t a = token.find('.'), b = token.rfind('.');
  return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1), token.substr(0, b)};
}

// Keys made once by the openssl command line (SEC 1 EC keys of the three
// curves, their public keys, and a PKCS#8 form of the P-256 key).
class JwtCreateTest : public ::testing::Test {
 protected:
  // Key generation starts external processes, so it is done once for the suite. The tests may
  // overwrite scratch files such as input.txt but must leave the key files as they are.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpensslCli>();
    for (const char* curve : {"prime256v1", "secp384r1", "secp521r1"}) {
      const std::string name = curve;
      // With -noout the file has no parameters block, so the private key is the first PEM block,
      // which is the one the node reads.
      cli_->Run("ecparam -name " + name + " -genkey -noout -out " + name + ".pem");
      cli_->Run("ec -in " + name + ".pem -pubout -out " + name + "_pub.pem");
    }
    // The same key wrapped as PKCS#8, a form the node must refuse.
    cli_->Run("pkcs8 -topk8 -nocrypt -in prime256v1.pem -out p8.pem");
  }
  static void TearDownTestSuite() { cli_.reset(); }

  static std::string Pem(std::string_view name) { return cli_->Read(name); }

  // Runs a node; the run never fails.
  static NodeHarness Run(Json config, Json input = Json::object()) {
    NodeHarness h(std::move(config), std::move(input));
    Node node;
    Result<void> r = h.Run(node);
    // The message is evaluated just when the expectation fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << r.error().message;
    return h;
  }

  // The token of a successful run.
  static std::string Token(Json config, Json input = Json::object()) {
    NodeHarness h = Run(std::move(config), std::move(input));
    Json out = h.Only("out");
    // If the member is missing, the placeholder text makes the caller's comparison fail instead of
    // throwing here.
    return out.value("jwt", std::string("<no jwt>"));
  }

  static inline std::unique_ptr<OpensslCli> cli_;
};

TEST_F(JwtCreateTest, SpecFieldsAndOptions) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "jwt_create--0");
  EXPECT_EQ(spec.Name, "JWT Create");
  EXPECT_EQ(spec.Description, "Create and sign a JWT");
  // The spec calls IsModeAll once, which has to turn on these three modes together.
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_FALSE(spec.Cache);
  for (const char* port : {"in", "out", "error"}) EXPECT_EQ(spec.Attachments.at(port).Description, "") << port;
  struct Row {
    const char* key;
    int64_t order;
    const char* valueType;
    const char* uiType;
    bool required;
    Json defaultValue;
  } rows[] = {
      {"signing_method", 1, "options", "default", true, "none"},
      {"secret", 2, "string", "default", false, ""},
      {"private_key", 3, "string", "textarea", false, ""},
      {"iss", 100, "string", "default", false, ""},
      {"sub", 101, "string", "default", false, ""},
      {"aud", 102, "string", "default", false, ""},
      {"exp", 103, "string", "default", false, ""},
      {"nbf", 104, "string", "default", false, ""},
      {"add_iat", 105, "bool", "default", false, true},
      {"jti", 106, "string", "default", false, ""},
      {"enable_node_input", 107, "bool", "default", false, false},
      {"custom_claims", 108, "string", "json", false, ""},
      {"output_header", 200, "bool", "default", false, false},
      {"output_claims", 201, "bool", "default", false, false},
  };
  // Equal sizes plus a lookup of each distinct key below prove that the spec has no field beyond
  // these rows. The assertion stops the test before the lookups if the counts differ.
  ASSERT_EQ(spec.Fields.size(), std::size(rows));
  for (const Row& r : rows) {
    const nodespec::TField& f = spec.Fields.at(r.key);
    EXPECT_EQ(f.Order, r.order) << r.key;
    EXPECT_EQ(f.ValueType, r.valueType) << r.key;
    EXPECT_EQ(f.UiType, r.uiType) << r.key;
    EXPECT_EQ(f.IsRequired, r.required) << r.key;
    EXPECT_EQ(f.DefaultValue, r.defaultValue) << r.key;
    EXPECT_EQ(f.Structure, "scalar") << r.key;
    EXPECT_FALSE(f.SupportsExpression) << r.key;
  }
  EXPECT_EQ(spec.Fields.at("custom_claims").Description,
            "Specify as JSON. Cannot be used with 'Enable Node Input' setting");
  std::vector<std::string> methods;
  // Joining name and value in list order checks the labels, the stored values and the order of the
  // options in one comparison.
  for (const auto& o : spec.Fields.at("signing_method").Options) methods.push_back(o.Name + "=" + o.Value);
  EXPECT_EQ(methods,
            (std::vector<std::string>{"None=none", "HS256 (symmetric HMAC)=HS256", "HS384 (symmetric HMAC)=HS384",
                                      "HS512 (symmetric HMAC)=HS512", "ES256 (asymmetric ECDSA)=ES256",
                                      "ES384 (asymmetric ECDSA)=ES384", "ES512 (asymmetric ECDSA)=ES512"}));
}

TEST_F(JwtCreateTest, ConfigChecksInOrder) {
  // Several rows hold two faults and expect the message of the earlier check: "none" with both
  // credentials names the secret, and a bad nbf hides a bad exp. An empty expected text means the
  // check passes. That covers signed durations such as "-1h" and "+5m", a surplus credential, and
  // custom claims stored as an object, which read as an empty text.
  const ConfigCase cases[] = {
      {Json::object(), "no signing method specified"},
      {J(R"({"signing_method":"hs256"})"), "invalid signing method: hs256"},
      {J(R"({"signing_method":"RS256"})"), "invalid signing method: RS256"},
      {J(R"({"signing_method":"none","secret":"s","private_key":"k"})"),
       "signing method 'none' does not require (or allow) a secret"},
      {J(R"({"signing_method":"none","private_key":"k"})"),
       "signing method 'none' does not require (or allow) a private key"},
      {J(R"({"signing_method":"HS384","private_key":"k"})"), "signing method 'HS384' requires a secret"},
      {J(R"({"signing_method":"ES512","secret":"s"})"), "signing method 'ES512' requires a private key"},
      {J(R"({"signing_method":"HS256","secret":"s","enable_node_input":true,"custom_claims":"{}"})"),
       "cannot use both 'enable_node_input' and 'custom_claims'"},
      {J(R"({"signing_method":"HS256","secret":"s","custom_claims":"{"})"),
       "failed to parse 'custom_claims' as JSON: failed to process JSON input data: invalid JSON: parse error at "
       "line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
      {J(R"({"signing_method":"HS256","secret":"s","custom_claims":"[1]"})"),
       "'custom_claims' must be a valid JSON object"},
      {J(R"({"signing_method":"none","nbf":"1 hour","exp":"x"})"),
       "failed to parse 'nbf' duration: time: unknown unit \" hour\" in duration \"1 hour\""},
      {J(R"({"signing_method":"none","exp":"10"})"),
       "failed to parse 'exp' duration: time: missing unit in duration \"10\""},
      {J(R"({"signing_method":"HS256","secret":"s","private_key":"ignored","exp":"-1h","nbf":"+5m"})"), ""},
      {J(R"({"signing_method":"ES256","private_key":"k","secret":"ignored","custom_claims":{"a":1}})"), ""},
  };
  testing::ExpectConfigChecks(Node(), cases);
}

// Tokens of the HS methods carry the HMAC the command line computes over the
// first two segments with the secret's bytes as they are (three letters here).
TEST_F(JwtCreateTest, HmacTokensMatchTheCommandLine) {
  for (const char* method : {"HS256", "HS384", "HS512"}) {
    const std::string token = Token(Json{{"signing_method", method}, {"secret", "abc"}, {"sub", "s"}});
    const Segments s = Split(token);
    // The decoded header is compared as text, so the order of its members and the absence of
    // spaces count too.
    EXPECT_EQ(FromB64Url(s.header), std::string(R"({"alg":")") + method + R"(","typ":"JWT"})");
    cli_->Write("input.txt", s.signingInput);
    // Adding 2 to the pointer skips "HS", so "HS256" selects -sha256. The -binary option gives raw
    // bytes, the same form as the decoded signature.
    cli_->Run("dgst -sha" + std::string(method + 2) + " -hmac abc -binary -out mac.bin input.txt");
    EXPECT_EQ(FromB64Url(s.signature), cli_->Read("mac.bin")) << method;
  }
}

// Tokens of the ES methods carry R||S of the curve's width, which the command
// line verifies once turned into DER; the parse node verifies them too.
TEST_F(JwtCreateTest, EcdsaTokensVerifyWithTheCommandLine) {
  // The width is the byte length of one signature half. P-521 needs 66 bytes, since 521 bits do
  // not fit in 65, so an ES512 signature has 132 bytes.
  struct Case {
    const char* method;
    const char* curve;
    size_t width;
  } cases[] = {{"ES256", "prime256v1", 32}, {"ES384", "secp384r1", 48}, {"ES512", "secp521r1", 66}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string token =
        Token(Json{{"signing_method", c.method}, {"private_key", Pem(std::string(c.curve) + ".pem")}, {"iss", "q"}});
    const Segments s = Split(token);
    const std::string raw = FromB64Url(s.signature);
    // Each half is padded to the full width, so the size must not vary from one signing to the
    // next; ES256 gives 2 * 32 = 64.
    EXPECT_EQ(raw.size(), 2 * c.width);
    // The openssl tool reads an ECDSA signature as a DER structure, while a JWT carries the two
    // numbers side by side.
    cli_->Write("sig.der", cli_->RawToDer(raw));
    cli_->Write("input.txt", s.signingInput);
    // The digest must match the method, not the curve's name: "ES512" gives -sha512 with the
    // secp521r1 key.
    EXPECT_TRUE(cli_->Run("dgst -sha" + std::string(c.method + 2) + " -verify " + c.curve +
                          "_pub.pem -signature sig.der input.txt"));
    EXPECT_EQ(cli_->Read("out.txt"), "Verified OK\n");

    // Feeds the token to the parsing node with the matching public key and a single allowed
    // method, so that both nodes must agree on the token format.
    NodeHarness parsed(Json{{"input_key", "t"},
                            {"mode", "verify"},
                            {"allowed_method", c.method},
                            {"public_key", Pem(std::string(c.curve) + "_pub.pem")}},
                       Json{{"t", token}});
    x_jwt_parse::Node parse;
    ASSERT_TRUE(parsed.Run(parse));
    EXPECT_EQ(parsed.Only("out")["verified"], Json(true));
  }
}

TEST_F(JwtCreateTest, ClaimsFromConfigurationAndInput) {
  // Taken before the first run, this is the lower bound for the times in each case. The row with
  // "2500000h" stands for 9,000,000,000 s, or 9.0e18 ns: that fits a signed 64-bit count, whose
  // limit is about 9.22e18, but adding today's time in nanoseconds would exceed it.
  const int64_t before = Now();
  struct Case {
    const char* name;
    Json config;
    Json input;
    // Expected claims; "iat", "exp" and "nbf" hold offsets from now.
    Json want;
  } cases[] = {
      {"registered", J(R"({"iss":"i","sub":"s","aud":"a,b,c","jti":"j","exp":"1h","nbf":"-90s"})"), Json::object(),
       J(R"({"iss":"i","sub":"s","aud":"a,b,c","jti":"j","exp":3600,"nbf":-90,"iat":0})")},
      {"add_iat not a boolean", J(R"({"add_iat":"no"})"), Json::object(), J(R"({"iat":0})")},
      {"add_iat false", J(R"({"add_iat":false,"exp":"-1h"})"), Json::object(), J(R"({"exp":-3600})")},
      {"exp near the duration limit", J(R"({"add_iat":false,"exp":"2500000h"})"), Json::object(),
       J(R"({"exp":9000000000})")},
      {"custom iss when iss is empty", J(R"({"add_iat":false,"iss":"","custom_claims":"{\"iss\":\"c\",\"n\":2.5}"})"),
       Json::object(), J(R"({"iss":"c","n":2.5})")},
      {"custom claims stored as an object read as empty", J(R"({"add_iat":false,"custom_claims":{"x":1}})"),
       Json::object(), Json::object()},
      {"node input", J(R"({"add_iat":false,"sub":"s","enable_node_input":true})"), J(R"({"role":["a"],"n":1})"),
       J(R"({"sub":"s","role":["a"],"n":1})")},
      {"input not read when disabled", J(R"({"add_iat":false})"), J(R"({"role":"a"})"), Json::object()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set here for each case so that the rows can hold just the settings they are about; "none"
    // needs no key.
    c.config["signing_method"] = "none";
    // Makes the node return the claims beside the token, so the two can be compared with each
    // other.
    c.config["output_claims"] = true;
    NodeHarness h = Run(c.config, c.input);
    Json out = h.Only("out");
    // The upper bound is read after the run, so a second that ticks over in between does not fail
    // the test.
    const int64_t after = Now();
    Json claims = out["claims"];
    ASSERT_TRUE(claims.is_object()) << out.dump();
    // The token carries exactly the claims shown.
    EXPECT_EQ(J(FromB64Url(Split(out["jwt"]).claims)), claims);
    for (const char* t : {"iat", "exp", "nbf"}) {
      // A claim that is missing on one side is skipped here and caught by the full comparison at
      // the end.
      if (!c.want.contains(t) || !claims.contains(t)) continue;
      const double at = claims[t].get<double>();
      // A fractional time would pass the range checks below, so whole seconds are checked on their
      // own.
      EXPECT_EQ(at, std::floor(at)) << t;
      const int64_t offset = c.want[t].get<int64_t>();
      // For "1h" the claim must lie between before + 3600 and after + 3600; a negative offset such
      // as -90 works the same way.
      EXPECT_GE(at, before + offset) << t;
      EXPECT_LE(at, after + offset) << t;
      // Once the range is confirmed, the absolute time is replaced by its offset, so the whole
      // object can be compared with fixed values.
      claims[t] = c.want[t];
    }
    EXPECT_EQ(claims, J(c.want.dump()));
  }
}

TEST_F(JwtCreateTest, UnsignedTokenAndOutputs) {
  // Without iat the claims do not depend on the clock, which allows a comparison with the complete
  // token text.
  NodeHarness h = Run(J(R"({"signing_method":"none","sub":"s","add_iat":false,"output_header":true})"));
  const Json out = h.Only("out");
  EXPECT_EQ(out["header"], J(R"({"alg":"none","typ":"JWT"})"));
  EXPECT_FALSE(out.contains("claims"));
  const std::string token = out["jwt"];
  // An unsigned token keeps its second dot with nothing after it, so it still has three segments.
  EXPECT_EQ(token, testing::B64Url(R"({"alg":"none","typ":"JWT"})") + "." + testing::B64Url(R"({"sub":"s"})") + ".");

  NodeHarness hs = Run(J(R"({"signing_method":"HS256","secret":"k","output_header":true,"output_claims":false})"));
  const Json hsOut = hs.Only("out");
  EXPECT_EQ(hsOut["header"], J(R"({"alg":"HS256","typ":"JWT"})"));
  // The count shows that "claims" is left out when its flag is false, and that no other member
  // slips in.
  EXPECT_EQ(hsOut.size(), 3u);  // ok, jwt, header
}

// Every run-time failure, in the order of the run.
TEST_F(JwtCreateTest, RunFailuresInOrder) {
  // Rows follow the steps of the run: durations, custom claims or node input, method, key,
  // signing. The iat clash arises because add_iat defaults to true, so the node has set that name
  // before it merges the input. A P-384 key with ES256 parses without trouble and is refused just
  // at signing, whereas the PKCS#8 and public keys already fail as not being in SEC 1 form.
  struct Case {
    Json config;
    Json input;
    std::string want;
  } cases[] = {
      {J(R"({"signing_method":"none","exp":"soon"})"), Json::object(),
       "failed to get claims: failed to parse 'exp' duration: time: invalid duration \"soon\""},
      {J(R"({"signing_method":"none","nbf":"1d"})"), Json::object(),
       "failed to get claims: failed to parse 'nbf' duration: time: unknown unit \"d\" in duration \"1d\""},
      {J(R"({"signing_method":"none","custom_claims":"{\"a\":"})"), Json::object(),
       "failed to parse 'custom_claims' as JSON: failed to process JSON input data: invalid JSON: parse error at line "
       "1, column 6: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {J(R"({"signing_method":"none","custom_claims":"[1]"})"), Json::object(),
       "'custom_claims' must be a valid JSON object"},
      {J(R"({"signing_method":"none","iss":"i","custom_claims":"{\"iss\":\"x\"}"})"), Json::object(),
       "claim 'iss' already exists"},
      {J(R"({"signing_method":"none","enable_node_input":true})"), J("[1]"), "input must be a valid JSON object"},
      {J(R"({"signing_method":"none","enable_node_input":true})"), J(R"({"iat":1})"), "claim 'iat' already exists"},
      {J(R"({"add_iat":false})"), Json::object(), "no signing method specified"},
      {J(R"({"signing_method":"RS256"})"), Json::object(), "invalid signing method"},
      {J(R"({"signing_method":"ES256","private_key":"no pem here"})"), Json::object(), "failed to parse private key"},
      {Json{{"signing_method", "ES256"}, {"private_key", Pem("p8.pem")}}, Json::object(),
       "failed to parse private key: key is not an EC private key in SEC 1 form"},
      {Json{{"signing_method", "ES256"}, {"private_key", Pem("prime256v1_pub.pem")}}, Json::object(),
       "failed to parse private key: key is not an EC private key in SEC 1 form"},
      {Json{{"signing_method", "ES256"}, {"private_key", Pem("secp384r1.pem")}}, Json::object(),
       "token signing failed: key is invalid: ES256 needs a P-256 key, not P-384"},
      {J(R"({"signing_method":"HS256","secret":""})"), Json::object(),
       "token signing failed: key is invalid: the HS256 secret is empty"},
  };
  for (const Case& c : cases) {
    // Run expects the node to return success even here, since a failure is reported as data on
    // "error".
    NodeHarness h = Run(c.config, c.input);
    // Comparing the whole object also pins "ok" to false and rules out extra members. The printed
    // configuration is cut to 80 characters because some rows contain a full PEM text.
    EXPECT_EQ(h.Only("error"), (Json{{"ok", false}, {"error", c.want}})) << c.config.dump().substr(0, 80);
  }
}

}  // namespace
}  // namespace quelta::nodes::x_jwt_create
