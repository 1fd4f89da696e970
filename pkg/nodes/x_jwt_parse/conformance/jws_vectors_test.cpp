// Signature verification against the public JWS vectors (RFC 7515/8037 and
// golang-jwt tables, the RFC 7520 cookbook, Wycheproof), decided as the
// jwt-parse node decides in verify mode: the header's checks ("crit" among
// them), the method allowed by the key's "alg" (auto without one), the key its
// method needs (ChooseKey, from the secret's bytes or a PEM public key), and
// the signature. The payloads of these vectors are not claims objects and
// their claims expired long ago, so the node's claims checks are left out: the
// sources' verdicts are about signatures alone.
//
// A vector whose verdict differs for a reason the node holds on purpose is
// skipped with that reason (see Deliberate); any other difference fails.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/nodes/x_jwt_parse/node.h"
#include "pkg/utils/conformance/conformance_data.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_jwt_parse {
namespace {

namespace jose = utils::jose;

std::string Segment(const Json& jwk, const char* member) {
  return jose::DecodeSegment(jwk.value(member, "")).value_or("");
}

std::shared_ptr<BIGNUM> Bignum(const std::string& bytes) {
  return {BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
          BN_free};
}

// The public key of an RSA, EC or OKP (Ed25519) JWK, private or public.
EVP_PKEY* PublicKeyOfJwk(const Json& jwk) {
  const std::string kty = jwk.value("kty", "");
  if (kty == "OKP") {
    const std::string x = Segment(jwk, "x");
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()),
                                       x.size());
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::shared_ptr<BIGNUM> n, e;
  std::string point, group;
  if (kty == "RSA") {
    n = Bignum(Segment(jwk, "n"));
    e = Bignum(Segment(jwk, "e"));
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else if (kty == "EC") {
    group = jwk.value("crv", "");
    point = "\x04" + Segment(jwk, "x") + Segment(jwk, "y");
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                  OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, kty == "RSA" ? "RSA" : "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return key;
}

// The node's settings for a key: the secret of an "oct" JWK, else the PEM
// public key of a JWK or the PEM text itself; "allowed_method" from the JWK's
// "alg" when it is one the node offers.
struct Settings {
  std::string secret, publicKey, allowed = "auto";
};

Settings SettingsOf(const Json& key) {
  Settings s;
  if (key.is_string()) {
    s.publicKey = key.get<std::string>();
    return s;
  }
  if (!key.is_object()) return s;
  if (std::optional<jose::Alg> alg = jose::AlgFromName(key.value("alg", "")); alg && *alg != jose::Alg::None) {
    s.allowed = std::string(jose::AlgName(*alg));
  }
  if (key.value("kty", "") == "oct") {
    s.secret = Segment(key, "k");
    return s;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PublicKeyOfJwk(key), EVP_PKEY_free);
  if (!pkey) return s;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), pkey.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  s.publicKey.assign(data, static_cast<size_t>(size));
  return s;
}

// The node's verdict on a compact token: success, or its refusal.
Result<void> VerifyAsTheNode(const std::string& compact, const Settings& s) {
  const size_t dot1 = compact.find('.');
  const size_t dot2 = dot1 == std::string::npos ? dot1 : compact.find('.', dot1 + 1);
  if (dot2 == std::string::npos || compact.find('.', dot2 + 1) != std::string::npos) return Fail("not compact");
  Result<std::string> headerText = jose::DecodeSegment(compact.substr(0, dot1));
  if (!headerText) return Fail("header: " + headerText.error().message);
  if (!jose::DecodeSegment(compact.substr(dot1 + 1, dot2 - dot1 - 1))) return Fail("payload is no base64url");
  Result<Json> header = utils::ReadJson(*headerText);
  if (!header || !header->is_object()) return Fail("header is no JSON object");
  if (auto ok = jose::CheckCriticalHeader(*header); !ok) return ok;
  jose::Token token;
  token.Header = *header;
  if (auto alg = header->find("alg"); alg != header->end() && alg->is_string()) token.Alg = *alg;
  token.SigningInput = compact.substr(0, dot2);
  token.SignatureText = compact.substr(dot2 + 1);
  const std::optional<jose::Alg> alg = jose::AlgFromName(token.Alg);
  if (!alg) return Fail("unsupported signing method: " + token.Alg);
  if (s.allowed != "auto" && s.allowed != token.Alg) return Fail("signing method " + token.Alg + " not allowed");
  Result<jose::Key> key = ChooseKey(token, s.secret, s.publicKey);
  if (!key) return std::unexpected(key.error());
  return jose::VerifySignature(token, *alg, *key);
}

struct Vector {
  std::string id;
  std::string compact;
  Json key;
  bool valid;
  std::string deliberate;  // why the node may disagree with the source; empty: it must agree
};

// Runs the vectors and tallies them; a disagreement fails unless it is deliberate.
void Check(const std::string& set, const std::vector<Vector>& vectors) {
  conformance::Tally tally;
  for (const Vector& v : vectors) {
    const Result<void> verdict = VerifyAsTheNode(v.compact, SettingsOf(v.key));
    if (verdict.has_value() == v.valid) {
      ++tally.passed;
    } else if (!v.deliberate.empty()) {
      ++tally.skipped;
      std::printf("  skipped %s (source: %s): %s\n", v.id.c_str(), v.valid ? "valid" : "invalid", v.deliberate.c_str());
    } else {
      ++tally.failed;
      ADD_FAILURE() << set << " " << v.id << ": the source says " << (v.valid ? "valid" : "invalid")
                    << ", the node " << (verdict ? "verifies" : "refuses: " + verdict.error().message);
    }
  }
  tally.Print(set);
}

// The header of a compact token, or null.
Json HeaderOf(const std::string& compact) {
  Result<std::string> text = jose::DecodeSegment(compact.substr(0, compact.find('.')));
  if (!text) return nullptr;
  return utils::ReadJson(*text).value_or(nullptr);
}

// The reasons the node holds on purpose, by what a valid vector's header says
// and the key it comes with.
std::string DeliberateForValid(const std::string& compact, const Json& key) {
  const Json header = HeaderOf(compact);
  const std::string alg = header.is_object() ? header.value("alg", "") : "";
  if (alg == "none") return "an unsigned token never verifies";
  if (!alg.empty() && !jose::AlgFromName(alg)) return "algorithm name " + alg + " is not one of RFC 7518/8037's";
  if (header.is_object() && header.contains("crit")) return "no critical header extension is implemented";
  const std::string keyAlg = key.is_object() ? key.value("alg", "") : "";
  if (jose::AlgFromName(keyAlg) && keyAlg != alg) {
    return "the key's alg " + keyAlg + " is the node's allowed method, the token's is " + alg;
  }
  return "";
}

TEST(JwsConformance, VectorsGetTheSourcesVerdicts) {
  QUELTA_REQUIRE_CONFORMANCE_DATA("jose/vectors.json");
  const Json file = utils::ReadJson(conformance::ReadBytes(conformance::DataDir() / "jose/vectors.json")).value();
  std::vector<Vector> vectors;
  for (const Json& v : file.at("vectors")) {
    Vector vector{v.value("ref", "") + " " + v.value("name", ""), v.at("token"), v.at("key"), v.at("valid").get<bool>(),
                  ""};
    if (vector.valid) vector.deliberate = DeliberateForValid(vector.compact, vector.key);
    // golang-jwt's none_test.go verifies by the method the test names, whatever the header says.
    if (vector.valid && v.value("alg", "") == "none") vector.deliberate = "an unsigned token never verifies";
    if (vector.valid && v.value("source", "") == "golang-jwt" && v.value("alg", "").starts_with("PS")) {
      vector.deliberate = "signed with the largest PSS salt; RFC 7518 3.5 fixes it at the hash length";
    }
    vectors.push_back(std::move(vector));
  }
  Check("jose vectors", vectors);
}

TEST(JwsConformance, CookbookExamples) {
  QUELTA_REQUIRE_CONFORMANCE_DATA("jose/cookbook");
  std::vector<Vector> vectors;
  conformance::Tally noCompact;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(conformance::DataDir() / "jose/cookbook")) {
    if (entry.path().extension() != ".json") continue;
    const Json example = utils::ReadJson(conformance::ReadBytes(entry.path())).value();
    const std::string id = entry.path().parent_path().filename().string() + "/" + entry.path().filename().string();
    const Json* compact = example.contains("output") ? &example.at("output") : nullptr;
    if (!compact || !compact->contains("compact")) {
      ++noCompact.skipped;  // only JSON serializations, which the node does not read
      std::printf("  skipped %s: no compact serialization\n", id.c_str());
      continue;
    }
    Vector v{id, compact->at("compact"), example.at("input").at("key"), true, ""};
    v.deliberate = DeliberateForValid(v.compact, v.key);
    if (v.compact.find("..") != std::string::npos) v.deliberate = "detached content is not supported";
    vectors.push_back(std::move(v));
  }
  Check("jose cookbook", vectors);
  noCompact.Print("jose cookbook without a compact form");
}

TEST(JwsConformance, WycheproofVectors) {
  QUELTA_REQUIRE_CONFORMANCE_DATA("jose/wycheproof/json_web_signature_test.json");
  const Json file =
      utils::ReadJson(conformance::ReadBytes(conformance::DataDir() / "jose/wycheproof/json_web_signature_test.json"))
          .value();
  std::vector<Vector> vectors;
  for (const Json& group : file.at("testGroups")) {
    const Json& key = group.contains("public") ? group.at("public") : group.at("private");
    // The node has no notion of what a key may be used for.
    const bool notForSigning = key.value("use", "sig") != "sig" ||
                               (key.contains("key_ops") && !key.at("key_ops").dump().contains("verify"));
    for (const Json& test : group.at("tests")) {
      if (!test.at("jws").is_string()) {
        vectors.push_back({std::to_string(test.at("tcId").get<int>()), "", key, test.at("result") == "valid",
                           "JSON serialization is not read"});
        continue;
      }
      Vector v{std::to_string(test.at("tcId").get<int>()) + " " + test.value("comment", ""), test.at("jws"), key,
               test.at("result") == "valid", ""};
      if (v.valid) v.deliberate = DeliberateForValid(v.compact, key);
      if (!v.valid && notForSigning) v.deliberate = "the key's use or key_ops (not for signing) is not checked";
      const std::string comment = test.value("comment", "");
      if (comment.starts_with("invalidBase64Padding")) {
        v.deliberate = "the token as given holds no padding: it is canonical base64url, correctly signed";
      }
      if (comment.starts_with("InvalidCharacterInserted")) {
        v.deliberate = "a character outside base64url is refused, not skipped";
      }
      vectors.push_back(std::move(v));
    }
  }
  Check("jose wycheproof", vectors);
}

}  // namespace
}  // namespace quelta::nodes::x_jwt_parse
