#pragma once
// The admin session token: a compact JSON Web Token signed with HMAC-SHA-512.
// Free functions over plain values; safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/times.h"

namespace quelta::server {

// The lifetime of a newly issued token for the `jwt_expiry` setting: 4 hours when
// the text is no duration, clamped to 15 minutes .. 7 days.
std::chrono::nanoseconds TokenLifetime(std::string_view jwtExpiry);

// Signs a token for `uid` issued at `now` (claims uid, iat = nbf = now - 5 s,
// exp = `expires`, all whole seconds). Fails only for an empty key or when HMAC
// signing fails.
Result<std::string> SignSessionToken(std::string_view uid, utils::TimePoint now, utils::TimePoint expires,
                                     std::string_view key);

// Verifies a token at `now`: algorithm "HS512" only, signature under `key`, "exp"
// not passed and "nbf" reached (no leeway). Gives the "uid" claim (empty when the
// claim is no text). Failure texts: "token is malformed: ...", "unexpected jwt
// signing method: expected: \"HS512\": got: \"...\"", "token signature is
// invalid", "token is expired", "token is not valid yet".
Result<std::string> VerifySessionToken(std::string_view token, utils::TimePoint now, std::string_view key);

}  // namespace quelta::server
