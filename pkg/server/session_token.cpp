// HS512 session tokens, written directly over OpenSSL's HMAC: the check accepts
// exactly one algorithm, so a token can never choose how it is verified.

#include "pkg/server/session_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/utils/base64.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/json.h"

namespace quelta::server {

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS512","typ":"JWT"})";

Result<std::string> HmacSha512(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    return Fail("hmac-sha512 signing failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

int64_t UnixSeconds(utils::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The JWT segments are unpadded base64url.
Result<std::string> DecodeSegment(std::string_view seg) {
  std::string padded(seg);
  while (padded.size() % 4 != 0) padded += '=';
  return utils::Base64UrlDecode(padded);
}

std::string EncodeSegment(std::string_view bytes) {
  std::string s = utils::Base64UrlEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

std::chrono::nanoseconds TokenLifetime(std::string_view jwtExpiry) {
  using namespace std::chrono;
  auto d = utils::ParseDuration(jwtExpiry);
  if (!d) return hours(4);
  if (*d < minutes(15)) return minutes(15);
  if (*d > hours(168)) return hours(168);
  return *d;
}

Result<std::string> SignSessionToken(std::string_view uid, utils::TimePoint now, utils::TimePoint expires,
                                     std::string_view key) {
  const int64_t issued = UnixSeconds(now) - 5;
  Json claims = {{"uid", std::string(uid)}, {"iat", issued}, {"nbf", issued}, {"exp", UnixSeconds(expires)}};
  std::string signing_input = EncodeSegment(kHeader) + "." + EncodeSegment(claims.dump());
  auto sig = HmacSha512(key, signing_input);
  if (!sig) return std::unexpected(sig.error());
  return signing_input + "." + EncodeSegment(*sig);
}

Result<std::string> VerifySessionToken(std::string_view token, utils::TimePoint now, std::string_view key) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Fail("token is malformed: token contains an invalid number of segments");
  auto header_text = DecodeSegment(token.substr(0, dot1));
  auto claims_text = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = DecodeSegment(token.substr(dot2 + 1));
  if (!header_text || !claims_text || !sig) return Fail("token is malformed: could not base64 decode segment");
  Json header = Json::parse(*header_text, nullptr, false);
  Json claims = Json::parse(*claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return Fail("token is malformed: could not JSON decode segment");

  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string())
    return Fail("unexpected jwt signing method: expected: \"HS512\": got: missing or unexpected JSON type");
  if (alg->get<std::string>() != "HS512")
    return Fail("unexpected jwt signing method: expected: \"HS512\": got: \"" + alg->get<std::string>() + "\"");

  auto want = HmacSha512(key, token.substr(0, dot2));
  if (!want) return std::unexpected(want.error());
  if (want->size() != sig->size() || CRYPTO_memcmp(want->data(), sig->data(), sig->size()) != 0)
    return Fail("token signature is invalid");

  const int64_t t = UnixSeconds(now);
  auto exp = claims.find("exp");
  if (exp != claims.end()) {
    if (!exp->is_number()) return Fail("token has invalid claims: invalid type for claim exp");
    if (t >= exp->get<double>()) return Fail("token has invalid claims: token is expired");
  }
  auto nbf = claims.find("nbf");
  if (nbf != claims.end()) {
    if (!nbf->is_number()) return Fail("token has invalid claims: invalid type for claim nbf");
    if (t < nbf->get<double>()) return Fail("token has invalid claims: token is not valid yet");
  }
  auto uid = claims.find("uid");
  return uid != claims.end() && uid->is_string() ? uid->get<std::string>() : std::string();
}

}  // namespace quelta::server
