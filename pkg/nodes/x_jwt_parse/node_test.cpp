/*
 * Tests the node from its declared fields to its run-time output, using keys and signatures made
 * by the openssl command line as an independent witness. The suite creates the keys once and
 * shares them through a static helper; CliToken signs a token with them, Verify builds a config,
 * and Run feeds both to a new node and returns the harness holding its outputs. The cases compare
 * whole output records and exact error texts, so a change of wording or of the order of checks in
 * the node shows up here. Tokens carry times relative to the current clock.
 */
#include "pkg/nodes/x_jwt_parse/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pkg/nodes/testing/node_harness.h"
#include "pkg/nodes/x_jwt_parse/openssl_cli_test_support.h"

namespace quelta::nodes::x_jwt_parse {
namespace {

using testing::B64Url;
using testing::ConfigCase;
using testing::J;
using testing::NodeHarness;
using testing::OpensslCli;

// Pasted unquoted into a shell command by CliToken, so it must stay free of spaces and shell
// characters.
constexpr const char* kSecret = "s3cret";

// Whole seconds since the epoch, the unit in which exp and nbf are written.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keys made once by the openssl command line, and tokens signed with them by
// the command line: nothing of our own JOSE module takes part in making them.
class JwtParseTest : public ::testing::Test {
 protected:
  // Private keys come first in each group, as the public forms are derived from them. Every public
  // form of one key must match the same private file, which is what lets a token signed once be
  // checked against any of them.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpensslCli>();
    OpensslCli& c = *cli_;
    c.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
    c.Run("pkey -in rsa.pem -pubout -out rsa_pub.pem");
    // The PKCS#1 form, whose PEM block holds a bare RSA key, unlike the PKIX form written by the
    // line above.
    c.Run("rsa -in rsa.pem -RSAPublicKey_out -out rsa_pkcs1.pem");
    // A self-signed certificate around the same RSA key, so tokens signed with rsa.pem verify
    // against it too.
    c.Run("req -x509 -new -key rsa.pem -subj /CN=quelta-test -days 1 -out rsa_cert.pem");
    // The openssl names of P-256, P-384 and P-521, the curves of ES256, ES384 and ES512. CliToken
    // and the cases rely on the file names built from them.
    for (const char* curve : {"prime256v1", "secp384r1", "secp521r1"}) {
      const std::string name = curve;
      c.Run("ecparam -name " + name + " -genkey -noout -out " + name + ".pem");
      c.Run("ec -in " + name + ".pem -pubout -out " + name + "_pub.pem");
    }
    c.Run("req -x509 -new -key prime256v1.pem -subj /CN=quelta-test -days 1 -out prime256v1_cert.pem");
    c.Run("genpkey -algorithm ed25519 -out ed.pem");
    c.Run("pkey -in ed.pem -pubout -out ed_pub.pem");
    c.Run("req -x509 -new -key ed.pem -subj /CN=quelta-test -days 1 -out ed_cert.pem");
  }
  // The helper is static and would otherwise live until the program exits.
  static void TearDownTestSuite() { cli_.reset(); }

  static std::string Pem(std::string_view name) { return cli_->Read(name); }

  // A compact token for `alg` over `claims`, signed by the command line; the
  // header is {"alg":...,"typ":"JWT"}, or `header` when one is given.
  static std::string CliToken(const std::string& alg, const Json& claims, const std::string& header = "") {
    // A given header is used byte for byte and must name its own method; alg then decides only how
    // the token is signed, so the two can be made to differ.
    const std::string head = header.empty() ? R"({"alg":")" + alg + R"(","typ":"JWT"})" : header;
    const std::string input = B64Url(head) + "." + B64Url(claims.dump());
    // "RS256" splits into family "RS" and bits "256". EdDSA has no digest size in its name and
    // falls through to the last branch.
    const std::string bits = alg == "EdDSA" ? "" : alg.substr(2);
    const std::string family = alg.substr(0, 2);
    std::string sig;
    OpensslCli& c = *cli_;
    if (family == "HS") {
      c.Write("input.txt", input);
      // The -binary option writes the raw MAC; without it the file would hold readable hex text,
      // and the signature would be wrong.
      c.Run("dgst -sha" + bits + " -hmac " + kSecret + " -binary -out sig.bin input.txt");
      sig = c.Read("sig.bin");
    } else if (family == "RS") {
      sig = c.DgstSign("sha" + bits, "rsa.pem", input);
    } else if (family == "PS") {
      // The salt is as long as the digest, as RFC 7518 demands for PS*; openssl's own default for
      // signing would be a different length.
      sig = c.DgstSign("sha" + bits, "rsa.pem", input, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest");
    } else if (family == "ES") {
      const char* curve = bits == "256" ? "prime256v1" : bits == "384" ? "secp384r1" : "secp521r1";
      // The bytes of one curve coordinate: 521 bits round up to 66 bytes, not 64.
      const size_t width = bits == "256" ? 32 : bits == "384" ? 48 : 66;
      // openssl writes an ECDSA signature as DER, while a JWS wants r and s side by side at fixed
      // width. For ES256 that makes 2 * 32 = 64 bytes.
      sig = c.DerToRaw(c.DgstSign("sha" + bits, std::string(curve) + ".pem", input), width);
    } else {
      c.Write("input.txt", input);
      // Ed25519 signs the message itself and not a digest of it, hence -rawin and the separate
      // command.
      c.Run("pkeyutl -sign -inkey ed.pem -rawin -in input.txt -out sig.bin");
      sig = c.Read("sig.bin");
    }
    // The signing input is already encoded and must be reused unchanged; only the signature is
    // encoded here.
    return input + "." + B64Url(sig);
  }

  // Valid for ten minutes from the call. Each call reads the clock again, so a test that compares
  // claims must keep one copy for both the token and the expectation.
  static Json Claims() { return Json{{"sub", "user-1"}, {"exp", Now() + 600}}; }

  // Runs a node over {"token": token}.
  static NodeHarness Run(Json config, const std::string& token) {
    // The member name has to equal the input_key that the configs use.
    NodeHarness h(std::move(config), Json{{"token", token}});
    Node node;
    // Holds for refused tokens as well, since the node reports those on its error port and returns
    // no error.
    EXPECT_TRUE(h.Run(node));
    return h;
  }

  // The keys are merged last, so they can also replace the settings above; one test passes "mode"
  // this way.
  static Json Verify(const std::string& allowed, const Json& keys) {
    Json config = {{"input_key", "token"}, {"mode", "verify"}, {"allowed_method", allowed}};
    config.update(keys);
    return config;
  }

  // Filled by SetUpTestSuite before the first test. Its working files, such as input.txt and
  // sig.bin, are overwritten by each signing, so a result has to be read before the next one.
  static inline std::unique_ptr<OpensslCli> cli_;
};

// Pins the declared interface, because stored configs refer to fields and options by these keys
// and values.
TEST_F(JwtParseTest, SpecFieldsAndOptions) {
  nodespec::NodeSpec spec = Node().Spec();
  EXPECT_EQ(spec.Identifier, "jwt_parse--0");
  EXPECT_EQ(spec.Name, "JWT Parse");
  EXPECT_EQ(spec.Description, "Parse and/or verify a JWT");
  EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
  EXPECT_FALSE(spec.Cache);
  for (const char* port : {"in", "out", "error"}) EXPECT_EQ(spec.Attachments.at(port).Description, "") << port;
  EXPECT_EQ(spec.Attachments.at("error").Name, "Error");
  struct Row {
    const char* key;
    int64_t order;
    const char* valueType;
    const char* uiType;
    bool required;
    const char* defaultValue;
  } rows[] = {
      {"input_key", 1, "string", "default", true, ""},
      {"mode", 2, "options", "default", true, "parse"},
      {"allowed_method", 3, "options", "default", false, "auto"},
      {"secret", 3, "string", "default", false, ""},
      {"public_key", 4, "string", "textarea", false, ""},
  };
  // The count catches a field added to the spec but not to the table; the loop alone would miss
  // it.
  ASSERT_EQ(spec.Fields.size(), std::size(rows));
  for (const Row& r : rows) {
    const nodespec::TField& f = spec.Fields.at(r.key);
    EXPECT_EQ(f.Order, r.order) << r.key;
    EXPECT_EQ(f.ValueType, r.valueType) << r.key;
    EXPECT_EQ(f.UiType, r.uiType) << r.key;
    EXPECT_EQ(f.IsRequired, r.required) << r.key;
    EXPECT_EQ(f.DefaultValue, Json(r.defaultValue)) << r.key;
  }
  const auto& mode = spec.Fields.at("mode").Options;
  ASSERT_EQ(mode.size(), 2u);
  EXPECT_EQ(mode[0], (nodespec::TFieldOption{"Parse and verify", "verify", "Verify the JWT signature"}));
  EXPECT_EQ(mode[1], (nodespec::TFieldOption{"Parse only (NO VERIFICATION!)", "parse",
                                             "Parse the JWT without verifying the signature"}));
  // Joining name and value lets one comparison pin the labels, the values and the order of the
  // options.
  std::vector<std::string> methods;
  for (const auto& o : spec.Fields.at("allowed_method").Options) methods.push_back(o.Name + "=" + o.Value);
  EXPECT_EQ(methods,
            (std::vector<std::string>{
                "Auto=auto", "HS256 (symmetric HMAC)=HS256", "HS384 (symmetric HMAC)=HS384",
                "HS512 (symmetric HMAC)=HS512", "ES256 (asymmetric ECDSA)=ES256", "ES384 (asymmetric ECDSA)=ES384",
                "ES512 (asymmetric ECDSA)=ES512", "RS256 (asymmetric RSA)=RS256", "RS384 (asymmetric RSA)=RS384",
                "RS512 (asymmetric RSA)=RS512", "PS256 (asymmetric RSA-PSS)=PS256", "PS384 (asymmetric RSA-PSS)=PS384",
                "PS512 (asymmetric RSA-PSS)=PS512", "EdDSA (Ed25519)=EdDSA"}));
}

// An empty text means the config is accepted. The table also fixes what is left to the run: a
// missing or numeric input_key passes, and so does an allowed_method of "nonsense", which this
// check does not look at.
TEST_F(JwtParseTest, ConfigChecksInOrder) {
  const ConfigCase cases[] = {
      {J(R"({"input_key":"","mode":"parse"})"), "input_key is required"},
      {J(R"({"input_key":"t","mode":"Parse"})"), "invalid mode: Parse"},
      {J(R"({"input_key":"t"})"), "secret or public key is required for verification"},  // mode missing: verify
      {J(R"({"input_key":"t","mode":5})"), "secret or public key is required for verification"},
      {J(R"({"input_key":"t","mode":"verify","secret":"","public_key":""})"),
       "secret or public key is required for verification"},
      {J(R"({"mode":"parse"})"), ""},  // input_key missing: the run reports it
      {J(R"({"input_key":7,"mode":"parse"})"), ""},
      {J(R"({"input_key":"t","mode":"verify","secret":"s","allowed_method":"nonsense"})"), ""},
  };
  testing::ExpectConfigChecks(Node(), cases);
}

// Tokens of every method, made by the command line, verify with their keys in
// each accepted PEM form, under "auto" and under their own method.
TEST_F(JwtParseTest, VerifiesCommandLineTokensOfEveryMethod) {
  // The key files are spread over the methods so that PKIX, certificate and PKCS#1 forms each
  // occur for RSA, and the certificate form also for an EC and an Ed25519 key.
  struct Case {
    const char* alg;
    const char* keyFile;  // null: the secret
  } cases[] = {
      {"HS256", nullptr},
      {"HS384", nullptr},
      {"HS512", nullptr},
      {"RS256", "rsa_pub.pem"},
      {"RS384", "rsa_cert.pem"},
      {"RS512", "rsa_pkcs1.pem"},
      {"PS256", "rsa_pub.pem"},
      {"PS384", "rsa_cert.pem"},
      {"PS512", "rsa_pkcs1.pem"},
      {"ES256", "prime256v1_cert.pem"},
      {"ES384", "secp384r1_pub.pem"},
      {"ES512", "secp521r1_pub.pem"},
      {"EdDSA", "ed_pub.pem"},
      {"EdDSA", "ed_cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + " " + (c.keyFile ? c.keyFile : "secret"));
    // Kept in a variable because the token and the expected record must carry the same exp.
    const Json claims = Claims();
    const std::string token = CliToken(c.alg, claims);
    const Json keys = c.keyFile ? Json{{"public_key", Pem(c.keyFile)}} : Json{{"secret", kSecret}};
    for (const std::string allowed : {"auto", c.alg}) {
      NodeHarness h = Run(Verify(allowed, keys), token);
      Json want = {{"ok", true},
                   {"verified", true},
                   {"mode", "verify"},
                   {"claims", claims},
                   {"header", {{"alg", c.alg}, {"typ", "JWT"}}}};
      // The expectation is written out and read back, so it is compared as parsed JSON, just as
      // the token's own claims were read from text.
      EXPECT_EQ(h.Only("out"), J(want.dump())) << allowed;
    }
  }
}

// Every refusal of verify mode, with the text it reaches the output with.
TEST_F(JwtParseTest, VerifyRefusals) {
  const std::string es256 = CliToken("ES256", Claims());
  const std::string hs256 = CliToken("HS256", Claims());
  const std::string rs256 = CliToken("RS256", Claims());
  // Changes the first character, whose six bits all belong to the signature. The last one would be
  // a poor choice: 64 bytes are 512 bits, but their 86 characters hold 516, so a change there
  // could touch only the four spare bits.
  auto tamperSignature = [](std::string token) {
    char& first = token[token.rfind('.') + 1];
    first = first == 'A' ? 'B' : 'A';
    return token;
  };
  // Replaces the payload and keeps the header and signature, so the token still decodes and only
  // the signature check can refuse it.
  auto tamperClaims = [&](const std::string& token) {
    const size_t a = token.find('.'), b = token.rfind('.');
    return token.substr(0, a + 1) + B64Url(R"({"sub":"admin"})") + token.substr(b);
  };
  // An HS256 token whose HMAC key is the RSA public key's PEM text: the text a
  // verifier that let the token pick its algorithm would take as the secret.
  const std::string confused = [&] {
    // Assembled by hand because CliToken signs HS* with kSecret and takes no other key.
    const std::string input = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(Claims().dump());
    cli_->Write("input.txt", input);
    cli_->Write("key.txt", Pem("rsa_pub.pem"));
    // The PEM text contains line breaks, so the key is passed as hex: od prints its bytes, and tr
    // removes the spaces and newlines between them.
    cli_->Run(
        "dgst -sha256 -mac HMAC -macopt hexkey:$(od -An -tx1 -v key.txt | tr -d ' \\n') -binary -out sig.bin "
        "input.txt");
    return input + "." + B64Url(cli_->Read("sig.bin"));
  }();
  // The final dot is needed: it leaves an empty third segment, and without it the token would fail
  // on its segment count.
  const std::string none = B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(Claims().dump()) + ".";
  const Json secret = {{"secret", kSecret}};
  const Json rsa = {{"public_key", Pem("rsa_pub.pem")}};
  // Each want is the text after the common prefix. The short signature loses two of its 86
  // characters, and the remaining 84 decode to 84 / 4 * 3 = 63 bytes. The time cases are signed
  // correctly, so that only the claims can refuse them, and an exp one second in the past shows
  // that no leeway is given.
  struct Case {
    const char* name;
    std::string token;
    Json config;
    const char* want;
  } cases[] = {
      {"tampered signature", tamperSignature(es256), Verify("ES256", {{"public_key", Pem("prime256v1_pub.pem")}}),
       "token signature is invalid"},
      {"tampered claims", tamperClaims(rs256), Verify("auto", rsa), "token signature is invalid"},
      {"tampered hmac", tamperSignature(hs256), Verify("HS256", secret), "token signature is invalid"},
      {"other secret", hs256, Verify("auto", {{"secret", "s3cret!"}}), "token signature is invalid"},
      {"wrong curve", es256, Verify("auto", {{"public_key", Pem("secp384r1_pub.pem")}}),
       "token is unverifiable: key is invalid: ES256 needs a P-256 key, not P-384"},
      {"short signature", es256.substr(0, es256.size() - 2),
       Verify("auto", {{"public_key", Pem("prime256v1_pub.pem")}}),
       "token signature is invalid: ES256 signature must be 64 bytes, not 63"},
      {"expired", CliToken("HS256", {{"exp", Now() - 1}}), Verify("auto", secret),
       "token has invalid claims: token is expired"},
      {"not yet valid", CliToken("HS256", {{"nbf", Now() + 60}}), Verify("auto", secret),
       "token has invalid claims: token is not valid yet"},
      {"exp no number", CliToken("HS256", {{"exp", "tomorrow"}}), Verify("auto", secret),
       "token has invalid claims: invalid type for claim exp"},
      {"none under auto", none, Verify("auto", secret), "cannot perform verification on unsigned token"},
      {"confusion: RSA key as secret", confused, Verify("auto", rsa), "secret is required for HMAC verification"},
      {"HS256 with only a public key", hs256, Verify("auto", rsa), "secret is required for HMAC verification"},
      {"ES256 without key", es256, Verify("auto", secret), "public key is required for ECDSA verification"},
      {"RS256 without key", rs256, Verify("auto", secret), "public key is required for RSA verification"},
      {"PS256 without key", CliToken("PS256", Claims()), Verify("auto", secret),
       "public key is required for RSA-PSS verification"},
      {"EdDSA without key", CliToken("EdDSA", Claims()), Verify("auto", secret),
       "public key is required for EdDSA verification"},
      {"RS256 with an EC key", rs256, Verify("auto", {{"public_key", Pem("prime256v1_pub.pem")}}),
       "key is not an RSA key"},
      {"ES256 with an RSA key", es256, Verify("auto", rsa), "key is not an ECDSA key"},
      {"EdDSA with an EC key", CliToken("EdDSA", Claims()), Verify("auto", {{"public_key", Pem("prime256v1_pub.pem")}}),
       "key is not an Ed25519 key"},
      {"private key as public key", rs256, Verify("auto", {{"public_key", Pem("rsa.pem")}}),
       "key is not a PKIX public key, X.509 certificate or PKCS#1 RSA public key"},
      {"no PEM block", es256, Verify("auto", {{"public_key", "MFkwEwYHKoZIzj0CAQ"}}), "no PEM block found"},
  };
  // The prefix shows that each refusal comes from the key, signature or claims stage; a decoding
  // failure would carry a different one.
  for (const Case& c : cases) {
    NodeHarness h = Run(c.config, c.token);
    EXPECT_EQ(h.Only("error"),
              (Json{{"ok", false}, {"error", std::string("parsing or verification failed: ") + c.want}}))
        << c.name;
  }
}

// A header that marks an extension as critical is refused (none is
// implemented), in either mode; so is a header with bytes after its object,
// which a reader that stopped at the NUL would take for plain HS256.
TEST_F(JwtParseTest, CriticalExtensionsAndTrailingHeaderBytesAreRefused) {
  using namespace std::string_literals;
  // The header is a std::string and not a C string because the last case has a NUL in the middle;
  // its s suffix keeps the bytes that follow.
  struct Case {
    std::string header;
    const char* want;
  } cases[] = {
      {R"({"alg":"HS256","b64":false,"crit":["b64"]})",
       "token uses the critical header extension b64, which is not supported"},
      {R"({"alg":"HS256","crit":["exp"],"exp":1})",
       "token uses the critical header extension exp, which is not supported"},
      {R"({"alg":"HS256","crit":["exp"]})", "token is malformed: crit lists exp, which the header lacks"},
      {R"({"alg":"HS256","crit":["alg"]})", "token is malformed: crit lists the registered header parameter alg"},
      {R"({"alg":"HS256","crit":[]})", "token is malformed: crit must be a non-empty list of header parameter names"},
      {R"({"alg":"HS256","b64":false,"crit":"b64"})",
       "token is malformed: crit must be a non-empty list of header parameter names"},
      {"{\"alg\":\"HS256\"}\0{\"alg\":\"none\"}"s, "token is malformed: could not JSON decode segment"},
  };
  // Each token is signed over its own header with the right secret, so the signature cannot be the
  // cause of the refusal.
  for (const Case& c : cases) {
    const std::string token = CliToken("HS256", Claims(), c.header);
    for (const char* mode : {"verify", "parse"}) {
      // The mode given here overrides the "verify" set by Verify. Both modes give the same text
      // because the refusal comes from decoding, before the mode is read.
      NodeHarness h = Run(Verify("HS256", {{"secret", kSecret}, {"mode", mode}}), token);
      EXPECT_EQ(h.Only("error"), (Json{{"ok", false}, {"error", std::string("failed to parse JWT: ") + c.want}}))
          << c.header << " " << mode;
    }
  }
  // b64 true, or not marked critical, changes nothing the node reads.
  NodeHarness plain =
      Run(Verify("HS256", {{"secret", kSecret}}), CliToken("HS256", Claims(), R"({"alg":"HS256","b64":true})"));
  EXPECT_EQ(plain.Only("out").at("verified"), Json(true));
}

// allowed_method holds whatever the key choice would accept: the refusal
// carries the decoded header and claims.
TEST_F(JwtParseTest, RefusedMethodEmitsTheResultRecord) {
  const Json claims = Claims();
  const std::string hs256 = CliToken("HS256", claims);
  // Both keys are configured, so a missing key cannot be the reason. "hs256" shows that the
  // comparison is case-sensitive.
  for (const char* allowed : {"RS256", "hs256"}) {
    NodeHarness h = Run(Verify(allowed, {{"secret", kSecret}, {"public_key", Pem("rsa_pub.pem")}}), hs256);
    Json want = {{"ok", false},      {"verified", false},
                 {"mode", "verify"}, {"header", {{"alg", "HS256"}, {"typ", "JWT"}}},
                 {"claims", claims}, {"error", "signing method HS256 not allowed, expected " + std::string(allowed)}};
    EXPECT_EQ(h.Only("error"), J(want.dump())) << allowed;
  }
}

// The allowed_method in the config differs from both tokens' methods and must have no effect in
// this mode.
TEST_F(JwtParseTest, ParseModeDecodesWithoutChecks) {
  const Json expired = {{"exp", Now() - 100}, {"n", 1.5}};
  // An HS256 signature is 32 bytes, or 43 characters. One more makes 44, which still decodes, to
  // 33 bytes, so the token is well formed but both wrongly signed and expired.
  const std::string badSig = CliToken("HS256", expired) + "x";
  // An unsigned token decodes in parse mode, though verify mode refuses it.
  const std::string none = B64Url(R"({"alg":"none"})") + "." + B64Url(R"({"a":[1]})") + ".";
  struct Case {
    std::string token;
    Json header, claims;
  } cases[] = {
      {badSig, {{"alg", "HS256"}, {"typ", "JWT"}}, expired},
      {none, {{"alg", "none"}}, J(R"({"a":[1]})")},
  };
  for (const Case& c : cases) {
    NodeHarness h = Run(J(R"({"input_key":"token","mode":"parse","allowed_method":"RS256"})"), c.token);
    Json want = {{"ok", true},         {"verified", false},  {"mode", "parse"},
                 {"header", c.header}, {"claims", c.claims}, {"warning", "token not verified"}};
    EXPECT_EQ(h.Only("out"), J(want.dump())) << c.token;
  }
}

// The run-time texts before verification, in the order of the run.
TEST_F(JwtParseTest, RunFailuresInOrder) {
  const std::string hs256 = CliToken("HS256", Claims());
  // Each case gets past the checks of those before it and fails at the next. The "=" after one
  // header shows that base64 padding is refused. The config without a mode yields "invalid mode: "
  // with nothing after it, because the run, unlike CheckConfig, assumes no default. The last two
  // reach the settings that only verify mode needs.
  struct Case {
    std::string config;
    Json input;
    const char* want;
  } cases[] = {
      {R"({"mode":"parse"})", {{"token", hs256}}, "no input key specified"},
      {R"({"input_key":"token","mode":"parse"})", Json::array({hs256}), "input data must be a JSON object"},
      {R"({"input_key":"jwt","mode":"parse"})", {{"token", hs256}}, "input key 'jwt' does not exist"},
      {R"({"input_key":"token","mode":"parse"})", {{"token", 42}}, "input key 'token' must be a string"},
      {R"({"input_key":"token","mode":"parse"})",
       {{"token", "a.b"}},
       "failed to parse JWT: token is malformed: token contains an invalid number of segments"},
      {R"({"input_key":"token","mode":"parse"})",
       {{"token", "a.b.c.d"}},
       "failed to parse JWT: token is malformed: token contains an invalid number of segments"},
      {R"({"input_key":"token","mode":"parse"})",
       {{"token", B64Url(R"({"alg":"none"})") + "=." + B64Url("{}") + "."}},
       "failed to parse JWT: token is malformed: could not base64 decode segment"},
      {R"({"input_key":"token","mode":"parse"})",
       {{"token", B64Url(R"({"alg":"none"})") + "." + B64Url("[1]") + "."}},
       "failed to parse JWT: token is malformed: could not JSON decode segment"},
      {R"({"input_key":"token","mode":"parse"})",
       {{"token", B64Url(R"({"typ":"JWT"})") + "." + B64Url("{}") + "."}},
       "failed to parse JWT: could not determine token signing method"},
      {R"({"input_key":"token","mode":"parse"})",
       {{"token", B64Url(R"({"alg":"HS1"})") + "." + B64Url("{}") + "."}},
       "failed to parse JWT: unsupported signing method: HS1"},
      {R"({"input_key":"token","secret":"s"})", {{"token", hs256}}, "invalid mode: "},
      {R"({"input_key":"token","mode":"verify","allowed_method":"auto"})",
       {{"token", hs256}},
       "no secret or public key available for verification"},
      {R"({"input_key":"token","mode":"verify","secret":"s"})",
       {{"token", hs256}},
       "allowed method is required for verification"},
  };
  for (const Case& c : cases) {
    NodeHarness h(J(c.config), c.input);
    Node node;
    ASSERT_TRUE(h.Run(node));
    // Here want is the complete text, as these failures share no common prefix.
    EXPECT_EQ(h.Only("error"), (Json{{"ok", false}, {"error", c.want}})) << c.config;
  }
}

}  // namespace
}  // namespace quelta::nodes::x_jwt_parse
