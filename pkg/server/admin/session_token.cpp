// HS512 session tokens on the JOSE module: the check accepts exactly one
// algorithm, so a token can never choose how it is verified.

#include "pkg/server/admin/session_token.h"

#include "pkg/utils/duration.h"
#include "pkg/utils/jose.h"

namespace quelta::server {

std::chrono::nanoseconds TokenLifetime(std::string_view jwtExpiry) {
  using namespace std::chrono;
  auto d = utils::ParseDuration(jwtExpiry);
  if (!d) return hours(4);
  // Both bounds are themselves allowed. A setting of 5 minutes gives 15 minutes, 30 minutes stays
  // as it is, and 200 hours gives 168.
  if (*d < minutes(15)) return minutes(15);
  if (*d > hours(168)) return hours(168);
  return *d;
}

Result<std::string> SignSessionToken(std::string_view uid, utils::TimePoint now, utils::TimePoint expires,
                                     std::string_view key) {
  // VerifySessionToken allows no leeway on "nbf", so backdating by 5 seconds lets a checker whose
  // clock runs slightly behind accept a fresh token. Issued at second 1000, the token is valid
  // from second 995.
  const int64_t issued = utils::UnixSeconds(now) - 5;
  Json claims = {{"uid", std::string(uid)}, {"iat", issued}, {"nbf", issued}, {"exp", utils::UnixSeconds(expires)}};
  return utils::jose::Sign(claims, utils::jose::Alg::HS512, utils::jose::Key::Secret(std::string(key)));
}

Result<std::string> VerifySessionToken(std::string_view token, utils::TimePoint now, std::string_view key) {
  auto decoded = utils::jose::Decode(token);
  if (!decoded) return std::unexpected(decoded.error());
  // The header's algorithm is only compared with a fixed name. The signature check below is given
  // HS512 as a constant, never the value from the token.
  if (decoded->Alg != "HS512") {
    const std::string got = decoded->Alg.empty() ? "missing or unexpected JSON type" : "\"" + decoded->Alg + "\"";
    return Fail("unexpected jwt signing method: expected: \"HS512\": got: " + got);
  }
  const auto secret = utils::jose::Key::Secret(std::string(key));
  if (auto ok = utils::jose::VerifySignature(*decoded, utils::jose::Alg::HS512, secret); !ok)
    return std::unexpected(ok.error());
  // The time claims are read only after the signature holds, so "token is expired" is reported
  // only for a token signed under this key.
  if (auto ok = utils::jose::CheckTimeClaims(decoded->Claims, utils::UnixSeconds(now)); !ok)
    return std::unexpected(ok.error());
  const Json& claims = decoded->Claims;
  auto uid = claims.find("uid");
  // A missing or non-text "uid" is still a success with an empty string, so a caller must test for
  // an empty id as well as for an error.
  return uid != claims.end() && uid->is_string() ? uid->get<std::string>() : std::string();
}

}  // namespace quelta::server
