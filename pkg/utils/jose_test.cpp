#include "pkg/utils/jose.h"

#include <gtest/gtest.h>

namespace quelta::utils::jose {
namespace {

constexpr std::string_view kEcPublicPem = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAExjEp0DHJyzMsM9FUDGaRF8Y4BBmX
seRj5oWQISWky2KgoueWxeRZy1mogoNmXdGrScIIeHzDBrpOLzROTJr2FQ==
-----END PUBLIC KEY-----
)";

TEST(JoseTest, TimeClaimsHaveNoLeeway) {
  struct Case {
    Json claims;
    const char* want;  // "" = accepted
  } cases[] = {
      {Json{{"exp", 101}}, ""},
      {Json{{"exp", 100}}, "token has invalid claims: token is expired"},
      {Json{{"exp", 100.5}}, ""},
      {Json{{"nbf", 100}}, ""},
      {Json{{"nbf", 101}}, "token has invalid claims: token is not valid yet"},
      {Json{{"nbf", "100"}}, "token has invalid claims: invalid type for claim nbf"},
      {Json{{"exp", nullptr}}, "token has invalid claims: invalid type for claim exp"},
      {Json{{"iat", 500}, {"aud", 1}}, ""},  // neither is examined
  };
  for (const Case& c : cases) {
    Result<void> r = CheckTimeClaims(c.claims, 100);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.claims.dump();
  }
}

// Whatever a token's header says, a key verifies only the algorithms of its
// own kind: an asymmetric key is never taken as an HMAC secret, nor a secret
// as a public key, and nothing verifies an unsigned token.
TEST(JoseTest, KeysVerifyOnlyTheirOwnKind) {
  const Key secret = Key::Secret("k");
  const Key ec = PublicKeyFromPem(kEcPublicPem, PublicKeyKind::Ec).value();
  const Token hs = Decode(Sign(Json{{"a", 1}}, Alg::HS256, secret).value()).value();
  EXPECT_TRUE(VerifySignature(hs, Alg::HS256, secret));
  struct Case {
    Alg alg;
    const Key* key;
    const char* want;
  } cases[] = {
      {Alg::HS256, &ec, "token is unverifiable: key is invalid: HS256 needs a secret"},
      {Alg::HS512, &secret, "token signature is invalid"},
      {Alg::ES256, &secret, "token is unverifiable: key is invalid: ES256 needs an EC key"},
      {Alg::ES384, &ec, "token is unverifiable: key is invalid: ES384 needs a P-384 key, not P-256"},
      {Alg::RS256, &ec, "token is unverifiable: key is invalid: RS256 needs an RSA key"},
      {Alg::EdDSA, &secret, "token is unverifiable: key is invalid: EdDSA needs an Ed25519 key"},
      {Alg::None, &secret, "token is unverifiable: an unsigned token cannot be verified"},
  };
  for (const Case& c : cases) {
    Result<void> r = VerifySignature(hs, c.alg, *c.key);
    ASSERT_FALSE(r) << AlgName(c.alg);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(Sign(Json::object(), Alg::RS256, ec).error().message, "signing with RS256 is not supported");
  EXPECT_EQ(Sign(Json::object(), Alg::ES256, ec).error().message, "missing private key");  // OpenSSL's reason
}

// A segment has one text: a last character with unused bits set ("AB" for
// the byte 0x00, whose text is "AA") is refused, in the payload and in the
// signature, though an HMAC over the text as sent would match.
TEST(JoseTest, OnlyCanonicalBase64urlSegmentsAreRead) {
  EXPECT_EQ(DecodeSegment("AA").value(), std::string(1, '\0'));
  for (const char* text : {"AB", "AAB", "A", "AA==", "A+", "A A"}) EXPECT_FALSE(DecodeSegment(text)) << text;
  const Key secret = Key::Secret("k");
  const std::string token = Sign(Json{{"a", 1}}, Alg::HS256, secret).value();
  // 32 signature bytes leave 2 unused bits in the last character, which a
  // canonical text keeps clear: the next character of the alphabet sets one.
  std::string loose = token;
  loose.back() = static_cast<char>(loose.back() + 1);
  EXPECT_EQ(VerifySignature(Decode(loose).value(), Alg::HS256, secret).error().message,
            "token signature is invalid: could not base64 decode signature");
  const std::string header = token.substr(0, token.find('.'));
  EXPECT_EQ(Decode(header + ".AB.x").error().message, "token is malformed: could not base64 decode segment");
}

}  // namespace
}  // namespace quelta::utils::jose
