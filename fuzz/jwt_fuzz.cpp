// The JWT module on any input: decoding a compact token, the time claims, signature
// checks by each algorithm with a secret, and the PEM key readers.

#include <cstdint>
#include <string_view>

#include "pkg/utils/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelta::utils::jose;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  if (auto token = Decode(input)) {
    (void)CheckTimeClaims(token->Claims, 1800000000);
    const Key secret = Key::Secret("fuzz-secret");
    for (Alg alg : {Alg::None, Alg::HS256, Alg::HS384, Alg::HS512, Alg::RS256, Alg::PS256, Alg::ES256, Alg::EdDSA})
      (void)VerifySignature(*token, alg, secret);
  }
  (void)FirstPemBlock(input);
  for (PublicKeyKind kind : {PublicKeyKind::Ec, PublicKeyKind::Rsa, PublicKeyKind::Ed25519})
    (void)PublicKeyFromPem(input, kind);
  if (auto der = FirstPemBlock(input)) (void)EcPrivateKeyFromSec1(*der);
  return 0;
}
