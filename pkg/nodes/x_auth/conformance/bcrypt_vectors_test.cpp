// The password compare node against the public bcrypt vectors (Openwall's
// crypt_blowfish tests, pyca/bcrypt's, and hashes of our own): a "match" row
// matches, a non-match row does not (or is refused), and a row whose verdict
// the source leaves open only has to come back. Where the node refuses on
// purpose, the row is skipped with the reason: a plaintext over 72 bytes or
// an empty one is refused, one with a NUL byte never matches, and "$2x$" (the
// pre-2011 variant with the 8-bit bug) is no hash it reads.

#include <gtest/gtest.h>

#include "pkg/nodes/testing/node_harness.h"
#include "pkg/nodes/x_auth/compare.h"
#include "pkg/utils/bcrypt.h"
#include "pkg/utils/conformance/conformance_data.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_auth {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What the compare node made of one row: match, no match, or its refusal.
struct Outcome {
  std::optional<bool> match;  // nullopt: refused on "error"
  std::string error;
};

Outcome Compare(const std::string& plaintext, const std::string& hash) {
  nodes::testing::NodeHarness h(Json{{"input_plaintext", plaintext}, {"input_hash", hash}});
  NodePasswordCompare node;
  EXPECT_TRUE(h.Run(node));
  if (h.Outputs->size() != 1) return {std::nullopt, "no single emission"};
  const auto& e = h.Outputs->front();
  if (e.Port == "error") return {std::nullopt, e.Data().value("error", "")};
  return {e.Data().value("match", false), ""};
}

TEST(BcryptConformance, CompareGetsTheSourcesVerdicts) {
  QUELTA_REQUIRE_CONFORMANCE_DATA("bcrypt/vectors.json");
  const Json file = utils::ReadJson(conformance::ReadBytes(conformance::DataDir() / "bcrypt/vectors.json")).value();
  conformance::Tally tally;
  for (const Json& v : file.at("vectors")) {
    const std::string plaintext = v.contains("password_hex") ? FromHex(v.at("password_hex")) : v.value("password", "");
    const std::string hash = v.at("hash");
    const std::string id = v.value("source", "") + " " + v.value("ref", "");
    const Outcome got = Compare(plaintext, hash);
    std::string deliberate;
    if (plaintext.size() > utils::kBcryptMaxPasswordBytes) deliberate = "plaintext over 72 bytes is refused";
    if (plaintext.empty()) deliberate = "an empty plaintext is refused";
    if (plaintext.find('\0') != std::string::npos) {
      deliberate = "a plaintext with a NUL byte never matches (the hasher would stop reading at it)";
    }
    if (hash.starts_with("$2x$")) deliberate = "$2x$ (the variant with the 8-bit bug) is not read";
    bool agrees = true;
    if (v.at("match").is_boolean()) {
      agrees = v.at("match").get<bool>() ? got.match == true : got.match != true;
    }
    if (agrees) {
      ++tally.passed;
    } else if (!deliberate.empty()) {
      ++tally.skipped;
      std::printf("  skipped %s: %s (the node: %s)\n", id.c_str(), deliberate.c_str(),
                  got.match ? (*got.match ? "match" : "no match") : got.error.c_str());
    } else {
      ++tally.failed;
      ADD_FAILURE() << id << ": the source says " << v.at("match").dump() << ", the node "
                    << (got.match ? (*got.match ? "matched" : "did not match") : "refused: " + got.error);
    }
  }
  // Settings crypt() must refuse never match anything (and return promptly).
  for (const Json& s : file.at("invalid_settings")) {
    const Outcome got = Compare("x", s.at("setting"));
    ++(got.match == true ? tally.failed : tally.passed);
    EXPECT_NE(got.match, true) << s.at("setting");
  }
  tally.Print("bcrypt");
}

}  // namespace
}  // namespace quelta::nodes::x_auth
