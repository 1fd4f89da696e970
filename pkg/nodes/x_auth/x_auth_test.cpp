/*
 * Covers the two password nodes from their specs through their configuration checks to complete
 * runs in a harness. The run tests read the single emission on a port and the flow's data store,
 * because a refusal must both report on "error" and leave the store alone. Hashes made by one node
 * are fed to the other, which ties the two implementations together. Tests that only need some
 * valid hash use a low cost, since bcrypt's work doubles with each step.
 */
#include <gtest/gtest.h>

#include "pkg/nodes/x_auth/compare.h"
#include "pkg/nodes/x_auth/hash.h"
#include "pkg/nodes/testing/node_harness.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::nodes::x_auth {
namespace {

using testing::ConfigCase;
using testing::J;
using testing::NodeHarness;

// Runs a fresh node of type T; the run never fails.
template <class T>
NodeHarness RunNode(Json config) {
  // Returned by value, so a test can inspect the outputs and the data store after the node itself
  // is gone.
  NodeHarness h(std::move(config));
  T node;
  Result<void> r = h.Run(node);
  EXPECT_TRUE(r) << r.error().message;
  return h;
}

// A bcrypt hash at a low cost, for tests that only compare.
std::string QuickHash(std::string_view plaintext) { return utils::HashPassword(plaintext, 4).value(); }

// Pins the texts, keys and orders of both specs. Saved flows refer to the identifiers, keys and
// option values, so a change that fails here can affect existing configurations.
TEST(PasswordSpecTest, IdentityPortsAndFields) {
  struct FieldRow {
    const char* key;
    int64_t order;
    const char* valueType;
    bool required;
    Json defaultValue;
  };
  // Compares the field count first and then looks up each row by key. With equal counts and
  // distinct keys, a field that is missing from the table cannot go unnoticed.
  auto expectFields = [](const nodespec::NodeSpec& spec, std::vector<FieldRow> rows) {
    ASSERT_EQ(spec.Fields.size(), rows.size());
    for (const FieldRow& row : rows) {
      // Adds the field's key to a failure message, since the expectations below are the same for
      // each row.
      SCOPED_TRACE(row.key);
      const nodespec::TField& f = spec.Fields.at(row.key);
      EXPECT_EQ(f.Order, row.order);
      EXPECT_EQ(f.ValueType, row.valueType);
      EXPECT_EQ(f.Structure, "scalar");
      EXPECT_EQ(f.UiType, "default");
      EXPECT_EQ(f.IsRequired, row.required);
      EXPECT_EQ(f.DefaultValue, row.defaultValue);
      EXPECT_FALSE(f.SupportsExpression);
    }
    const nodespec::TField& algo = spec.Fields.at("algo");
    ASSERT_EQ(algo.Options.size(), 1u);
    // Written out as literals and not built from the constants, so a changed bcrypt cost shows up
    // here as a changed label.
    EXPECT_EQ(algo.Options[0], (nodespec::TFieldOption{"bcrypt (cost=14)", "bcrypt_14", ""}));
    EXPECT_TRUE(spec.ModeTask && spec.ModeGraph && spec.ModeWeb);
    EXPECT_FALSE(spec.Cache);
    EXPECT_EQ(spec.Attachments.at("in"), (nodespec::TAttachmentPoint{"in", "in", false, "Input", "Default input"}));
    EXPECT_EQ(spec.Attachments.at("out"),
              (nodespec::TAttachmentPoint{"out", "out", false, "Output", "Default output"}));
    EXPECT_EQ(spec.Attachments.at("error"), (nodespec::TAttachmentPoint{"error", "out", false, "Error", ""}));
  };
  nodespec::NodeSpec hash = NodePasswordHash().Spec();
  EXPECT_EQ(hash.Identifier, "password_hash--0");
  EXPECT_EQ(hash.Name, "Password Hash");
  EXPECT_EQ(hash.Description, "Hash a plain-text password");
  expectFields(hash, {{"input_plaintext", 0, "string", true, ""},
                      {"algo", 10, "options", true, "bcrypt_14"},
                      {"output_hash", 20, "bool", false, false},
                      {"output_plaintext", 30, "bool", false, false},
                      {"data_key_hash", 40, "string", false, ""},
                      {"data_key_plaintext", 50, "string", false, ""}});
  EXPECT_EQ(hash.Fields.at("algo").Description,
            "Which type of hashing algorithm to use. Bcrypt supports up to 72 bytes of input.");

  nodespec::NodeSpec compare = NodePasswordCompare().Spec();
  EXPECT_EQ(compare.Identifier, "password_compare--0");
  EXPECT_EQ(compare.Name, "Password Compare");
  EXPECT_EQ(compare.Description, "Compare a plaintext password with a hash");
  expectFields(compare, {{"input_plaintext", 0, "string", true, ""},
                         {"input_hash", 1, "string", true, ""},
                         {"algo", 10, "options", true, "bcrypt_14"},
                         {"data_key_match", 20, "string", false, ""}});
  EXPECT_EQ(compare.Fields.at("algo").Description, "Which type of hashing algorithm to use");
}

// Each refused row gets past the earlier checks and fails at the one it names; an empty message
// means the configuration is accepted. The number 5 counts as a missing plaintext, and the
// 101-letter key shows that length is limited as well as characters. In the last row an unexpanded
// expression is enough as plaintext, and an empty key name is fine.
TEST(PasswordHashTest, ConfigChecksInOrder) {
  const ConfigCase cases[] = {
      {Json::object(), "plaintext input is required"},
      {J(R"({"input_plaintext":5,"algo":"bcrypt_14"})"), "plaintext input is required"},
      {J(R"({"input_plaintext":"p"})"), "hash algorithm is required"},
      {J(R"({"input_plaintext":"p","algo":"md5"})"), "invalid hash algorithm"},
      {J(R"({"input_plaintext":"p","algo":"bcrypt_14","data_key_hash":"a-b"})"), "invalid data_key_hash"},
      {J(R"({"input_plaintext":"p","algo":"bcrypt_14","data_key_plaintext":"a b"})"), "invalid data_key_plaintext"},
      {Json{{"input_plaintext", "p"}, {"algo", "bcrypt_14"}, {"data_key_hash", std::string(101, 'k')}},
       "invalid data_key_hash"},
      {J(R"({"input_plaintext":"${data:pw}","algo":"bcrypt_14","data_key_hash":"h_1","data_key_plaintext":""})"), ""},
  };
  testing::ExpectConfigChecks(NodePasswordHash(), cases);
}

// The rows add one setting at a time, so each reaches the next check. "Bcrypt_14" is refused
// because the algorithm is compared case-sensitively.
TEST(PasswordCompareTest, ConfigChecksInOrder) {
  const ConfigCase cases[] = {
      {Json::object(), "plaintext input is required"},
      {J(R"({"input_plaintext":"p"})"), "hash input is required"},
      {J(R"({"input_plaintext":"p","input_hash":"h"})"), "hash algorithm is required"},
      {J(R"({"input_plaintext":"p","input_hash":"h","algo":"Bcrypt_14"})"), "invalid hash algorithm"},
      {J(R"({"input_plaintext":"p","input_hash":"h","algo":"bcrypt_14","data_key_match":"m!"})"),
       "invalid dataKeyMatch"},
      {J(R"({"input_plaintext":"p","input_hash":"h","algo":"bcrypt_14","data_key_match":"m"})"), ""},
  };
  testing::ExpectConfigChecks(NodePasswordCompare(), cases);
}

TEST(PasswordHashTest, RefusesUnusableInputOnErrorWithoutWriting) {
  // Shows that the limit counts bytes: 40 characters would fit under 72, but their 80 bytes do
  // not.
  const std::string twoByteChars = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xc3\xa9";  // 40 characters, 80 bytes
    return s;
  }();
  // Each row names a data key for the plaintext, so a write made before the refusal would be
  // visible in the store. The 73-byte row is the shortest plaintext over the limit, and the NUL
  // row is the one whose message comes from the hasher.
  struct Case {
    Json config;
    const char* want;
  } cases[] = {
      {Json{{"data_key_plaintext", "p"}}, "plaintext input is empty"},
      {Json{{"input_plaintext", std::string(73, 'a')}, {"data_key_plaintext", "p"}},
       "plaintext input exceeds 72 bytes"},
      {Json{{"input_plaintext", twoByteChars}, {"data_key_plaintext", "p"}}, "plaintext input exceeds 72 bytes"},
      {Json{{"input_plaintext", "pw"}, {"algo", "bcrypt_10"}, {"data_key_plaintext", "p"}}, "invalid hash algorithm"},
      {Json{{"input_plaintext", std::string("a\0b", 3)}, {"data_key_plaintext", "p"}},
       "bcrypt: password contains a NUL byte"},
  };
  for (const Case& c : cases) {
    NodeHarness h = RunNode<NodePasswordHash>(c.config);
    EXPECT_EQ(h.Only("error"), (Json{{"ok", false}, {"error", c.want}})) << c.want;
    // The harness answers "<absent>" for a key that was not written, which differs from a key
    // holding an empty text.
    EXPECT_EQ(h.DataValue("p"), Json("<absent>"));
  }
}

// The configuration leaves out the algorithm too, so this also covers the fallback to bcrypt_14
// during a run.
TEST(PasswordHashTest, DefaultsEmitOnlyOk) {
  NodeHarness h = RunNode<NodePasswordHash>(Json{{"input_plaintext", "secret"}});
  EXPECT_EQ(h.Only("out"), J(R"({"ok":true})"));
  EXPECT_EQ(h.Ctx.EngineCtx.StoreData->Count(), 0);
}

// A 72-byte plaintext is the longest accepted. Its hash is a fresh bcrypt text
// of cost 14 that the compare node and log-in's own check accept, and that a
// plaintext differing only in its last byte does not match.
TEST(PasswordHashTest, HashesUpTo72BytesForCompareAndLogIn) {
  // 71 letters and a final "!" make exactly 72 bytes. The wrong plaintext below changes just that
  // last byte, so it would match if hashing or comparing stopped one byte early.
  const std::string plaintext = std::string(71, 'p') + "!";
  const Json config = {{"input_plaintext", plaintext},
                       {"output_hash", true},
                       {"output_plaintext", true},
                       {"data_key_hash", "h"},
                       {"data_key_plaintext", "pt"}};
  NodeHarness first = RunNode<NodePasswordHash>(config);
  Json out = first.Only("out");
  // Stops here if there is no hash, since the conversion to a string on the next line needs a text
  // value.
  ASSERT_TRUE(out["hash"].is_string());
  const std::string hash = out["hash"];
  // Compares the whole object, so an unexpected extra key fails the test as well.
  EXPECT_EQ(out, (Json{{"ok", true}, {"hash", hash}, {"plaintext", plaintext}}));
  // The 60 bytes are the 7-byte prefix "$2a$14$", 22 characters of salt and 31 of digest.
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(hash.starts_with("$2a$14$")) << hash;
  EXPECT_EQ(first.DataValue("h"), Json(hash));
  EXPECT_EQ(first.DataValue("pt"), Json(plaintext));

  NodeHarness second = RunNode<NodePasswordHash>(config);
  EXPECT_NE(second.Only("out")["hash"], Json(hash));  // a fresh salt

  EXPECT_TRUE(utils::CheckPasswordHash(plaintext, hash));  // the check log-in runs
  NodeHarness match = RunNode<NodePasswordCompare>(Json{{"input_plaintext", plaintext}, {"input_hash", hash}});
  EXPECT_EQ(match.Only("out"), J(R"({"match":true})"));
  // A wrong password is a normal verdict: it arrives on "out", without an error text, and false is
  // recorded under the key.
  NodeHarness wrong = RunNode<NodePasswordCompare>(
      Json{{"input_plaintext", std::string(71, 'p') + "?"}, {"input_hash", hash}, {"data_key_match", "m"}});
  EXPECT_EQ(wrong.Only("out"), J(R"({"match":false})"));
  EXPECT_EQ(wrong.DataValue("m"), Json(false));
}

// These rows all end on "out", including hashes that are malformed or of another scheme. The
// 61-byte row takes a hash that matches "pw" and appends one character, which costs it the match
// and adds the warning.
TEST(PasswordCompareTest, Outcomes) {
  // The compare node takes the cost from the hash, so a hash made at cost 10 matches although the
  // hash node uses 14.
  const std::string cost10 = utils::HashPassword("pw", 10).value();
  const std::string pw = QuickHash("pw");
  struct Case {
    const char* name;
    std::string plaintext, hash;
    const char* want;
  } cases[] = {
      {"cost 10", "pw", cost10, R"({"match":true})"},
      {"wrong plaintext", "pW", pw, R"({"match":false})"},
      {"61 bytes", "pw", pw + "x", R"({"match":false,"warning":"input hash exceeds typical 60 bytes"})"},
      {"sha-512 crypt of pw", "pw",
       "$6$salt$AkOOBO38SQQ8T8Q46KuCONe.8zg41nvCDKDq7pVQd2n2hy8sf8aR3G89VY.57up0eSIa/69odCCcLT4hx7FpW/",
       R"({"match":false,"warning":"input hash exceeds typical 60 bytes"})"},
      {"short", "pw", "$2a$04$short", R"({"match":false})"},
  };
  for (const Case& c : cases) {
    NodeHarness h = RunNode<NodePasswordCompare>(Json{{"input_plaintext", c.plaintext}, {"input_hash", c.hash}});
    EXPECT_EQ(h.Only("out"), J(c.want)) << c.name;
  }
  // Exactly 72 bytes are compared.
  const std::string long72(72, 'x');
  // The upper edge of the accepted length; one byte more is refused in the next test.
  NodeHarness whole =
      RunNode<NodePasswordCompare>(Json{{"input_plaintext", long72}, {"input_hash", QuickHash(long72)}});
  EXPECT_EQ(whole.Only("out"), J(R"({"match":true})"));
}

// A plaintext beyond 72 bytes would match the hash of its first 72; a hash
// of a cost above 16 would hold the worker for minutes (cost 31: days).
TEST(PasswordCompareTest, RefusesUnusableInputOnErrorWithoutWriting) {
  const std::string long80(80, 'x');
  // Made from the first 72 bytes of long80, so a node that cut the plaintext short would report a
  // match for the 80-byte and the 73-byte row.
  const std::string first72 = QuickHash(long80.substr(0, 72));
  const std::string pw = QuickHash("pw");
  // Replaces the two cost digits at positions 4 and 5: "$2a$04$..." with "17" becomes
  // "$2a$17$...". This gives a hash with a high stated cost without spending the time to compute
  // one.
  auto withCost = [&](const char* cost) { return pw.substr(0, 4) + cost + pw.substr(6); };
  // The hash given as the number 1 is not a text and reads as empty. Cost 17 is the first above
  // the limit and 31 the highest that bcrypt allows; both have to be refused before hashing
  // starts, or the test would hang.
  struct Case {
    Json config;
    const char* want;
  } cases[] = {
      {Json{{"input_hash", "h"}}, "plaintext input is empty"},
      {Json{{"input_plaintext", "p"}, {"input_hash", 1}}, "hash input is empty"},
      {Json{{"input_plaintext", "p"}, {"input_hash", "h"}, {"algo", "sha"}}, "invalid hash algorithm"},
      {Json{{"input_plaintext", long80}, {"input_hash", first72}}, "plaintext input exceeds 72 bytes"},
      {Json{{"input_plaintext", long80.substr(0, 73)}, {"input_hash", first72}}, "plaintext input exceeds 72 bytes"},
      {Json{{"input_plaintext", "pw"}, {"input_hash", withCost("17")}}, "hash cost 17 exceeds the maximum of 16"},
      {Json{{"input_plaintext", "pw"}, {"input_hash", withCost("31")}}, "hash cost 31 exceeds the maximum of 16"},
  };
  for (Case& c : cases) {
    // Set on each row, so a verdict recorded in spite of the refusal would show up under "m".
    c.config["data_key_match"] = "m";
    NodeHarness h = RunNode<NodePasswordCompare>(c.config);
    EXPECT_EQ(h.Only("error"), (Json{{"match", false}, {"error", c.want}})) << c.want;
    EXPECT_EQ(h.DataValue("m"), Json("<absent>"));
  }
}

}  // namespace
}  // namespace quelta::nodes::x_auth
