// The compact serialisation, signing, verification and time checks of the
// JOSE module; the key forms live in jose_keys.cpp.

#include "pkg/utils/jose.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>

#include "pkg/utils/base64.h"
#include "pkg/utils/jose_openssl.h"

namespace quelta::utils::jose {
namespace {

using namespace internal;

// Picks the key check and the signing or verifying path. Rsa and Pss take the same kind of key and
// differ only in the padding set up for verification.
enum class Family { None, Hmac, Rsa, Pss, Ecdsa, EdDSA };

// What RFC 7518 and 8037 tie to each algorithm: the digest and, for ECDSA,
// the curve and the byte width of each of R and S.
struct AlgInfo {
  Alg alg;
  std::string_view name;
  Family family;
  // A function rather than a digest, since OpenSSL's getters cannot run at compile time and the
  // table is constexpr.
  const EVP_MD* (*digest)();
  int curveNid;
  size_t ecBytes;
};

// Ed25519 hashes inside the algorithm itself, and OpenSSL's digest-verify setup requires a null
// digest for it.
const EVP_MD* NoDigest() { return nullptr; }

// Rows must stay in the order of the Alg enumerators, because Info uses the enumerator's value as
// the index: ES256 is value 10 and so must be row 10. A new algorithm needs its row at the
// matching place and a larger array size.
constexpr std::array<AlgInfo, 14> kAlgs = {{
    {Alg::None, "none", Family::None, NoDigest, 0, 0},
    {Alg::HS256, "HS256", Family::Hmac, EVP_sha256, 0, 0},
    {Alg::HS384, "HS384", Family::Hmac, EVP_sha384, 0, 0},
    {Alg::HS512, "HS512", Family::Hmac, EVP_sha512, 0, 0},
    {Alg::RS256, "RS256", Family::Rsa, EVP_sha256, 0, 0},
    {Alg::RS384, "RS384", Family::Rsa, EVP_sha384, 0, 0},
    {Alg::RS512, "RS512", Family::Rsa, EVP_sha512, 0, 0},
    {Alg::PS256, "PS256", Family::Pss, EVP_sha256, 0, 0},
    {Alg::PS384, "PS384", Family::Pss, EVP_sha384, 0, 0},
    {Alg::PS512, "PS512", Family::Pss, EVP_sha512, 0, 0},
    {Alg::ES256, "ES256", Family::Ecdsa, EVP_sha256, NID_X9_62_prime256v1, 32},
    {Alg::ES384, "ES384", Family::Ecdsa, EVP_sha384, NID_secp384r1, 48},
    {Alg::ES512, "ES512", Family::Ecdsa, EVP_sha512, NID_secp521r1, 66},
    {Alg::EdDSA, "EdDSA", Family::EdDSA, NoDigest, 0, 0},
}};

const AlgInfo& Info(Alg alg) { return kAlgs[static_cast<size_t>(alg)]; }

// Strips the padding, as the compact form carries none. DecodeSegment also relies on this to
// rebuild the one text it accepts for given bytes.
std::string EncodeSegment(std::string_view bytes) {
  std::string s = Base64UrlEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> DecodeSegment(std::string_view segment) {
  // Runs before padding is added, so a "=" in the input is refused here as an illegal character
  // and is never mixed up with the padding appended below.
  for (char c : segment) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Fail("illegal base64url character");
  }
  // Restores the length to a multiple of four for the decoder: "QQ" becomes "QQ==", the byte 0x41.
  // "QR" differs only in unused bits, so even if it decodes to the same byte, encoding that again
  // gives "QQ" and the comparison refuses it.
  std::string padded(segment);
  while (padded.size() % 4 != 0) padded += '=';
  Result<std::string> bytes = Base64UrlDecode(padded);
  // Only the canonical text of the bytes: unused bits set in the last
  // character would give a second text for the same bytes.
  if (bytes && EncodeSegment(*bytes) != segment) return Fail("base64url text is not canonical");
  return bytes;
}

namespace {

// For error messages only. Prefers the NIST name, such as P-256, then OpenSSL's short name for
// curves NIST does not name. The 0 that CurveNid gives on failure becomes "unknown".
std::string CurveName(int nid) {
  const char* nist = EC_curve_nid2nist(nid);
  return nist ? nist : (nid ? OBJ_nid2sn(nid) : "unknown");
}

// Gives 0 when the group has no readable name. No ECDSA row has curve 0, so such a key fails the
// curve comparison in CheckKeyKind instead of matching by accident.
int CurveNid(EVP_PKEY* pkey) {
  char name[64];
  size_t length = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &length) != 1) return 0;
  return OBJ_txt2nid(name);
}

// Whether `key` is of the kind `info` signs and verifies with.
Result<void> CheckKeyKind(const AlgInfo& info, const Key& key) {
  EVP_PKEY* pkey = key.Pkey();
  const std::string alg(info.name);
  switch (info.family) {
    case Family::None:
      return {};
    case Family::Hmac:
      // Any asymmetric key is refused here, so the published bytes of a public key can't serve as
      // an HMAC secret. SecretBytes would be empty for such a key, but this test gives the clearer
      // reason.
      if (pkey) return Fail("key is invalid: " + alg + " needs a secret");
      if (key.SecretBytes().empty()) return Fail("key is invalid: the " + alg + " secret is empty");
      return {};
    case Family::Rsa:
    case Family::Pss:
      // The null test comes first because a secret key has no EVP_PKEY to ask for its id. The EC
      // and Ed25519 cases follow the same order.
      if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA)
        return Fail("key is invalid: " + alg + " needs an RSA key");
      return {};
    case Family::EdDSA:
      if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
        return Fail("key is invalid: EdDSA needs an Ed25519 key");
      }
      return {};
    case Family::Ecdsa: {
      if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC)
        return Fail("key is invalid: " + alg + " needs an EC key");
      const int nid = CurveNid(pkey);
      // The curve is part of the algorithm, not just the key type: a P-384 key is refused for
      // ES256. This also keeps R and S within the ecBytes width used on both the signing and
      // verifying side.
      if (nid != info.curveNid) {
        return Fail("key is invalid: " + alg + " needs a " + CurveName(info.curveNid) + " key, not " + CurveName(nid));
      }
      return {};
    }
  }
  return {};
}

Result<std::string> Hmac(const AlgInfo& info, const Key& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string& secret = key.SecretBytes();
  if (!HMAC(info.digest(), secret.data(), static_cast<int>(secret.size()), Bytes(data), data.size(), mac, &length)) {
    return Fail("hmac failed: " + TakeOpensslError("unknown error"));
  }
  // `length` is what HMAC wrote, 32 bytes for HS256, while the buffer has room for the largest
  // digest. The string takes exactly that many, zero bytes included.
  return std::string(reinterpret_cast<const char*>(mac), length);
}

// A digest-verify context for `info` over `pkey`, with PSS padding for PS*:
// salt as long as the digest and MGF1 over the same digest (RFC 7518 3.5).
Result<MdCtxPtr> VerifyContext(const AlgInfo& info, EVP_PKEY* pkey) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Set by the init call and owned by `ctx`, so it must not be freed separately and is usable only
  // while `ctx` lives.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, info.digest(), nullptr, pkey) != 1) {
    return Fail("token is unverifiable: " + TakeOpensslError("cannot set up verification"));
  }
  if (info.family == Family::Pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                                     EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                                     EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info.digest()) != 1)) {
    return Fail("token is unverifiable: " + TakeOpensslError("cannot set up RSA-PSS"));
  }
  return ctx;
}

// R||S of fixed width (RFC 7518 3.4) as the DER form OpenSSL verifies.
Result<std::string> EcdsaDer(const AlgInfo& info, std::string_view raw) {
  // Must precede the two reads below, which take ecBytes each from fixed offsets. ES256 needs 64
  // bytes and ES512 needs 132, as 521 bits round up to 66 bytes for each half.
  if (raw.size() != 2 * info.ecBytes) {
    return Fail("token signature is invalid: " + std::string(info.name) + " signature must be " +
                std::to_string(2 * info.ecBytes) + " bytes, not " + std::to_string(raw.size()));
  }
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BignumPtr r(BN_bin2bn(Bytes(raw), static_cast<int>(info.ecBytes), nullptr));
  BignumPtr s(BN_bin2bn(Bytes(raw) + info.ecBytes, static_cast<int>(info.ecBytes), nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds. Until then the smart pointers keep both
  // numbers, so a failure frees them; releasing earlier would leak, and not releasing afterwards
  // would free them twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return Fail("token is unverifiable: " + TakeOpensslError("out of memory"));
  }
  r.release();  // now owned by sig
  s.release();
  // A null pointer makes OpenSSL allocate the output buffer, which is why it is copied and then
  // given back with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return Fail("token is unverifiable: " + TakeOpensslError("cannot encode signature"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// An ECDSA signature of `data` in the fixed-width R||S form.
Result<std::string> EcdsaSign(const AlgInfo& info, EVP_PKEY* pkey, std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The signing call with a null buffer only asks for an upper bound on the DER length. The real
  // length varies with the values of R and S, so the second call updates `length`.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, info.digest(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, Bytes(data), data.size()) != 1) {
    return Fail(TakeOpensslError("cannot set up signing"));
  }
  std::string der(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, Bytes(data), data.size()) != 1) {
    return Fail(TakeOpensslError("signing failed"));
  }
  const unsigned char* p = Bytes(der);
  // Parses `length` bytes rather than der.size(), since the buffer was sized for the longest
  // signature and may have unused bytes at its end.
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return Fail(TakeOpensslError("unreadable signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // Both pointers are borrowed from `sig` and must not be freed or outlive it.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * info.ecBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Pads on the left with zeros to the full width. An R that fits in 31 bytes gets one leading
  // zero byte for ES256, so S always starts at offset 32, where EcdsaDer looks for it.
  if (BN_bn2binpad(r, out, static_cast<int>(info.ecBytes)) < 0 ||
      BN_bn2binpad(s, out + info.ecBytes, static_cast<int>(info.ecBytes)) < 0) {
    return Fail("signature component too wide");
  }
  return raw;
}

}  // namespace

// Matches "none" too, so a caller that takes its algorithm from a name can receive Alg::None; Sign
// then writes an unsigned token, while VerifySignature refuses it.
std::optional<Alg> AlgFromName(std::string_view name) {
  for (const AlgInfo& info : kAlgs) {
    if (info.name == name) return info.alg;
  }
  return std::nullopt;
}

std::string_view AlgName(Alg alg) { return Info(alg).name; }

Json Header(Alg alg) { return Json{{"alg", std::string(AlgName(alg))}, {"typ", "JWT"}}; }

Result<std::string> Sign(const Json& claims, Alg alg, const Key& key) {
  const AlgInfo& info = Info(alg);
  if (!claims.is_object()) return Fail("claims must be a JSON object");
  auto header = WriteJson(Header(alg));
  auto body = WriteJson(claims);
  if (!body) return Fail("claims cannot be written as JSON: " + body.error().message);
  // The signature covers this encoded text, not the JSON behind it, so the string must go into the
  // token unchanged.
  std::string input = EncodeSegment(*header) + "." + EncodeSegment(*body);
  // The trailing dot leaves an empty third segment, which Decode needs to count three. The key is
  // not looked at for an unsigned token.
  if (info.family == Family::None) return input + ".";
  if (info.family != Family::Hmac && info.family != Family::Ecdsa) {
    return Fail("signing with " + std::string(info.name) + " is not supported");
  }
  // Has to run before signing: EcdsaSign uses the key pointer without testing it and lays out the
  // signature by the algorithm's width.
  if (auto ok = CheckKeyKind(info, key); !ok) return std::unexpected(ok.error());
  Result<std::string> sig = info.family == Family::Hmac ? Hmac(info, key, input) : EcdsaSign(info, key.Pkey(), input);
  if (!sig) return std::unexpected(sig.error());
  return input + "." + EncodeSegment(*sig);
}

namespace {

// The header parameters RFC 7515 and RFC 7518 define for JWS, which "crit" must not list.
constexpr std::string_view kRegisteredHeaderParameters[] = {"alg", "jku", "jwk", "kid", "x5u", "x5c",
                                                            "x5t", "x5t#S256", "typ", "cty", "crit"};

}  // namespace

// RFC 7515 4.1.11: a header that marks extensions as critical must be refused
// unless the reader implements every one, and this one implements none ("b64"
// of RFC 7797 among them: it changes what the signature covers).
Result<void> CheckCriticalHeader(const Json& header) {
  auto crit = header.find("crit");
  if (crit == header.end()) return {};
  if (!crit->is_array() || crit->empty()) {
    return Fail("token is malformed: crit must be a non-empty list of header parameter names");
  }
  // No path through this loop leads to success; it only separates a malformed list from an
  // unsupported one. {"crit":["alg"]} is malformed, while {"crit":["b64"],"b64":false} gets
  // through the loop and fails below as unsupported.
  for (const Json& name : *crit) {
    if (!name.is_string()) return Fail("token is malformed: crit must be a non-empty list of header parameter names");
    const std::string& text = name.get_ref<const std::string&>();
    if (std::ranges::find(kRegisteredHeaderParameters, text) != std::end(kRegisteredHeaderParameters)) {
      return Fail("token is malformed: crit lists the registered header parameter " + text);
    }
    if (!header.contains(text)) return Fail("token is malformed: crit lists " + text + ", which the header lacks");
  }
  // Reading the first entry as a string relies on the checks above: the list is not empty and
  // every entry is text.
  return Fail("token uses the critical header extension " + crit->front().get<std::string>() +
              ", which is not supported");
}

Result<Token> Decode(std::string_view compact) {
  const size_t dot1 = compact.find('.');
  // Passes a missing first dot on as npos, so one test covers both dots. "a.b" fails for want of a
  // second dot and "a.b.c.d" for having a third.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : compact.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || compact.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("token is malformed: token contains an invalid number of segments");
  }
  auto headerText = DecodeSegment(compact.substr(0, dot1));
  auto claimsText = DecodeSegment(compact.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!headerText || !claimsText) return Fail("token is malformed: could not base64 decode segment");
  auto header = ReadJson(*headerText);
  auto claims = ReadJson(*claimsText);
  if (!header || !claims || !header->is_object() || !claims->is_object()) {
    return Fail("token is malformed: could not JSON decode segment");
  }
  // Checked while decoding, so a token with a critical extension never reaches a caller as a Token
  // from here.
  if (auto ok = CheckCriticalHeader(*header); !ok) return std::unexpected(ok.error());
  Token token;
  token.Header = std::move(*header);
  token.Claims = std::move(*claims);
  // A missing or non-text "alg" is no error here and leaves the field empty. It is information for
  // the caller; VerifySignature does not read it.
  if (auto alg = token.Header.find("alg"); alg != token.Header.end() && alg->is_string()) token.Alg = *alg;
  // Keeps the text as received. Writing the parsed JSON again could change spacing or key order,
  // and the signature would no longer match. The third segment is not decoded yet, so bad
  // base64url in it surfaces only in VerifySignature.
  token.SigningInput = std::string(compact.substr(0, dot2));
  token.SignatureText = std::string(compact.substr(dot2 + 1));
  return token;
}

// Tests the algorithm and key before touching the signature, so a wrong key is reported as
// unverifiable even when the signature is damaged too. HMAC is recomputed and compared; the other
// families go through OpenSSL, with ECDSA first changed to DER.
Result<void> VerifySignature(const Token& token, Alg alg, const Key& key) {
  const AlgInfo& info = Info(alg);
  if (info.family == Family::None) return Fail("token is unverifiable: an unsigned token cannot be verified");
  if (auto ok = CheckKeyKind(info, key); !ok) return Fail("token is unverifiable", ok.error());
  auto sig = DecodeSegment(token.SignatureText);
  if (!sig) return Fail("token signature is invalid: could not base64 decode signature");

  if (info.family == Family::Hmac) {
    auto want = Hmac(info, key, token.SigningInput);
    if (!want) return Fail("token is unverifiable", want.error());
    // Sizes are compared first because CRYPTO_memcmp reads the same count from both sides. It
    // takes the same time wherever the bytes differ, so timing does not show how much of a guess
    // was right.
    if (want->size() != sig->size() || CRYPTO_memcmp(want->data(), sig->data(), sig->size()) != 0) {
      return Fail("token signature is invalid");
    }
    return {};
  }
  std::string signature = std::move(*sig);
  if (info.family == Family::Ecdsa) {
    auto der = EcdsaDer(info, signature);
    if (!der) return std::unexpected(der.error());
    signature = std::move(*der);
  }
  auto ctx = VerifyContext(info, key.Pkey());
  if (!ctx) return std::unexpected(ctx.error());
  // The one-shot call is needed because Ed25519 does not support feeding data in pieces. It gives
  // 1 for a match, 0 for a mismatch and may give a negative value for an error, so only 1 counts
  // as success.
  const int verified = EVP_DigestVerify(ctx->get(), Bytes(signature), signature.size(), Bytes(token.SigningInput),
                                        token.SigningInput.size());
  // A failed verification can leave entries in the thread's error queue, which a later
  // TakeOpensslError would report as its own.
  ERR_clear_error();
  if (verified != 1) return Fail("token signature is invalid");
  return {};
}

// A missing claim passes, so a caller that requires an expiry must test for it separately.
// Comparing as doubles allows fractional times, and whole seconds stay exact up to 2^53.
Result<void> CheckTimeClaims(const Json& claims, int64_t nowSeconds) {
  const double now = static_cast<double>(nowSeconds);
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return Fail("token has invalid claims: invalid type for claim exp");
    // The expiry second itself is already too late: with exp 100, now 99 passes and now 100 fails.
    if (now >= exp->get<double>()) return Fail("token has invalid claims: token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return Fail("token has invalid claims: invalid type for claim nbf");
    // The starting second is included: with nbf 100, now 100 passes and now 99 fails.
    if (now < nbf->get<double>()) return Fail("token has invalid claims: token is not valid yet");
  }
  return {};
}

}  // namespace quelta::utils::jose
