// The key forms of the JOSE module: HMAC secrets, SEC 1 EC private keys, and
// public keys as PKIX, X.509 certificates or PKCS#1, each from the first PEM
// block of a text.

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include "pkg/utils/jose.h"
#include "pkg/utils/jose_openssl.h"

namespace quelta::utils::jose {
namespace {

using namespace internal;

using Asn1SequencePtr =
    std::unique_ptr<ASN1_SEQUENCE_ANY,
                    decltype([](ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); })>;

// Runs an OpenSSL d2i reader over `der` into an owning pointer: a reader
// that leaves bytes over counts as a failure, so no trailing data rides along.
template <class Ptr, class Read>
Ptr ReadWhole(std::string_view der, Read read) {
  const unsigned char* p = Bytes(der);
  Ptr value(read(&p, static_cast<long>(der.size())));
  if (p != Bytes(der) + der.size()) value.reset();
  return value;
}

// Whether `der` is shaped as SEC 1's ECPrivateKey: SEQUENCE { INTEGER 1,
// OCTET STRING, ... }. A PKCS#8 PrivateKeyInfo (INTEGER 0, then a SEQUENCE)
// and a PKCS#1 RSAPrivateKey (INTEGER 0, then INTEGERs) are not.
bool IsSec1Shaped(std::string_view der) {
  auto seq = ReadWhole<Asn1SequencePtr>(
      der, [](const unsigned char** p, long n) { return d2i_ASN1_SEQUENCE_ANY(nullptr, p, n); });
  if (!seq || sk_ASN1_TYPE_num(seq.get()) < 2) return false;
  const ASN1_TYPE* version = sk_ASN1_TYPE_value(seq.get(), 0);
  const ASN1_TYPE* key = sk_ASN1_TYPE_value(seq.get(), 1);
  return version->type == V_ASN1_INTEGER && ASN1_INTEGER_get(version->value.integer) == 1 &&
         key->type == V_ASN1_OCTET_STRING;
}

PkeyPtr ReadPkix(std::string_view der) {
  return ReadWhole<PkeyPtr>(der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
}

PkeyPtr ReadCertificateKey(std::string_view der) {
  auto cert = ReadWhole<X509Ptr>(der, [](const unsigned char** p, long n) { return d2i_X509(nullptr, p, n); });
  return PkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

PkeyPtr ReadPkcs1Rsa(std::string_view der) {
  return ReadWhole<PkeyPtr>(der,
                            [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); });
}

}  // namespace

Key Key::Secret(std::string bytes) {
  Key key;
  key.secret_ = std::move(bytes);
  return key;
}

Result<std::string> FirstPemBlock(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  ERR_clear_error();
  if (!found) return Fail("no PEM block found");
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(length));
  return der;
}

Result<Key> EcPrivateKeyFromSec1(std::string_view der) {
  if (!IsSec1Shaped(der)) {
    ERR_clear_error();
    return Fail("key is not an EC private key in SEC 1 form");
  }
  auto key = ReadWhole<PkeyPtr>(
      der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n); });
  if (!key) return Fail("invalid EC private key: " + TakeOpensslError("unreadable"));
  return Key(std::move(key));
}

Result<Key> PublicKeyFromPem(std::string_view pem, PublicKeyKind kind) {
  auto der = FirstPemBlock(pem);
  if (!der) return std::unexpected(der.error());
  PkeyPtr key = ReadPkix(*der);
  if (!key) key = ReadCertificateKey(*der);
  if (!key && kind == PublicKeyKind::Rsa) key = ReadPkcs1Rsa(*der);
  ERR_clear_error();
  if (!key) {
    return Fail(kind == PublicKeyKind::Rsa ? "key is not a PKIX public key, X.509 certificate or PKCS#1 RSA public key"
                                           : "key is not a PKIX public key or X.509 certificate");
  }
  const int id = EVP_PKEY_get_base_id(key.get());
  switch (kind) {
    case PublicKeyKind::Ec:
      if (id != EVP_PKEY_EC) return Fail("key is not an ECDSA key");
      break;
    case PublicKeyKind::Rsa:
      if (id != EVP_PKEY_RSA) return Fail("key is not an RSA key");
      break;
    case PublicKeyKind::Ed25519:
      if (id != EVP_PKEY_ED25519) return Fail("key is not an Ed25519 key");
      break;
  }
  return Key(std::move(key));
}

}  // namespace quelta::utils::jose
