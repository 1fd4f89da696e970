#pragma once
// JSON Web Tokens in the compact serialisation (RFC 7515, 7519) over OpenSSL 3:
// decoding, signing (HMAC, ECDSA, or unsigned), signature verification (HMAC,
// RSASSA-PKCS1-v1_5, RSASSA-PSS, ECDSA, Ed25519, RFC 7518 and 8037), the exp and
// nbf checks, and the PEM key forms the JWT nodes accept.
//
// Nothing here lets a token choose its own verification: the caller names the
// algorithm it accepts, and a key only verifies the algorithms of its own kind
// (an RSA public key is never taken as an HMAC secret). Free functions over
// immutable values; safe to call from any thread.
//
//   Result<std::string> t = Sign(Json{{"sub", "x"}}, Alg::HS256, Key::Secret("k"));
//   Result<Token> d = Decode(*t);
//   Result<void> ok = VerifySignature(*d, Alg::HS256, Key::Secret("k"));

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

struct evp_pkey_st;

namespace quelta::utils::jose {

// The algorithms of a token header's "alg".
enum class Alg { None, HS256, HS384, HS512, RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512, EdDSA };

// The algorithm of an "alg" text (exact, case-sensitive); none for any other.
std::optional<Alg> AlgFromName(std::string_view name);
std::string_view AlgName(Alg alg);

// A signing or verification key: the bytes of an HMAC secret, or an
// asymmetric key (one of the PEM readers below made it). Immutable; copies
// share the key.
class Key {
 public:
  // The secret's bytes exactly as given: no decoding, no padding.
  static Key Secret(std::string bytes);

  // Takes over an OpenSSL key (internal to this module's readers).
  explicit Key(std::shared_ptr<evp_pkey_st> pkey) : pkey_(std::move(pkey)) {}

  const std::string& SecretBytes() const { return secret_; }
  evp_pkey_st* Pkey() const { return pkey_.get(); }

 private:
  Key() = default;
  std::string secret_;
  std::shared_ptr<evp_pkey_st> pkey_;
};

// The DER bytes of the first PEM block of `text` (RFC 7468), whatever its
// label. Fails with "no PEM block found" when there is none.
Result<std::string> FirstPemBlock(std::string_view text);

// An elliptic-curve private key in the SEC 1 form of RFC 5915 (DER bytes).
// Other forms (PKCS#8, PKCS#1) are refused with "key is not an EC private key
// in SEC 1 form"; a damaged key fails with OpenSSL's reason.
Result<Key> EcPrivateKeyFromSec1(std::string_view der);

// The kinds of public key a verifier asks for.
enum class PublicKeyKind { Ec, Rsa, Ed25519 };

// The public key of the first PEM block of `pem`: a PKIX public key, else the
// key of an X.509 certificate, else (for Rsa only) a PKCS#1 RSA public key. A
// key of another kind fails with "key is not an ECDSA key", "key is not an RSA
// key" or "key is not an Ed25519 key".
Result<Key> PublicKeyFromPem(std::string_view pem, PublicKeyKind kind);

// The header every signed token carries: {"alg": <name>, "typ": "JWT"}.
Json Header(Alg alg);

// Writes the compact token of `claims` (a JSON object) under Header(alg):
// header and claims as compact JSON with keys in ascending order, each in
// unpadded base64url, joined by ".", then "." and the signature (empty for
// None). Signs with HS* (the key's secret, which must not be empty) or ES*
// (an EC private key of the algorithm's curve; the signature is the
// fixed-width R||S, never DER). Other algorithms, a key of the wrong kind or
// curve, or a claims value with no JSON form fail with the reason.
Result<std::string> Sign(const Json& claims, Alg alg, const Key& key);

// The bytes of one segment of a compact token: unpadded canonical base64url
// only (padding, white space, other alphabets and unused bits that are set
// fail with the reason).
Result<std::string> DecodeSegment(std::string_view segment);

// A decoded but unverified token.
struct Token {
  Json Header;                // a JSON object
  Json Claims;                // a JSON object; numbers are doubles
  std::string Alg;            // the header's "alg", empty when missing or no text
  std::string SigningInput;   // the first two segments with their "."
  std::string SignatureText;  // the third segment, not yet decoded
};

// Splits and decodes a compact token without verifying anything. Fails with
// "token is malformed: token contains an invalid number of segments", "token
// is malformed: could not base64 decode segment" (padding included: the
// segments are unpadded) or "token is malformed: could not JSON decode
// segment" (also for a header or claims that are not objects), or as
// CheckCriticalHeader fails.
Result<Token> Decode(std::string_view compact);

// Succeeds for a header without "crit". A header whose "crit" lists
// extensions fails (RFC 7515 4.1.11): with "token uses the critical header
// extension <name>, which is not supported" (none is implemented, "b64" among
// them), or with "token is malformed: ..." for a "crit" that is no non-empty
// list of names, lists a registered parameter or one the header lacks.
Result<void> CheckCriticalHeader(const Json& header);

// Verifies the token's signature by `alg` (the caller's choice, whatever the
// header says) with `key`. Fails with "token signature is invalid" for a
// mismatch, with "token is unverifiable: ..." for None, a key of the wrong kind
// for the algorithm, an EC key of the wrong curve, and with "token signature is
// invalid: ..." for an undecodable signature or one of the wrong length.
Result<void> VerifySignature(const Token& token, Alg alg, const Key& key);

// Checks the time claims at `nowSeconds` (Unix time) without leeway: a present
// "exp" must lie after now, a present "nbf" must not lie after now. Fails with
// "token has invalid claims: token is expired", "token has invalid claims:
// token is not valid yet", or "token has invalid claims: invalid type for claim
// exp" (or nbf) for a claim that is no number.
Result<void> CheckTimeClaims(const Json& claims, int64_t nowSeconds);

}  // namespace quelta::utils::jose
