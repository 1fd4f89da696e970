/*
 * Wraps OpenSSL for random bytes, SHA-256, HMAC-SHA-256 and the sealing of short secrets with
 * AES-256-GCM. Digests come back as raw bytes in a std::string, with hex encoding as a separate
 * step. Sealing draws a fresh nonce, encrypts, and packs nonce, ciphertext and tag into one Base64
 * text behind a fixed prefix; opening takes the same layout apart and returns the text only if the
 * tag matches. No state is kept between calls.
 */
#include "pkg/utils/cryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "pkg/utils/base64.h"

namespace quelta::utils {

// A failed slice discards what was already filled, so callers get all n bytes or an error. For n =
// 0 the loop is skipped and the result is empty.
Result<std::string> GenerateRandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes takes an int: fill in slices for very large requests.
  std::size_t done = 0;
  while (done < n) {
    const int slice = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), slice) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Fail(std::string("error generating random key: ") + reason);
    }
    done += static_cast<std::size_t>(slice);
  }
  return bytes;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot digest: cannot fail for SHA-256 short of memory exhaustion.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The length is passed explicitly because a digest may contain zero bytes, which would cut a C
  // string short.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot HMAC: fails only when memory runs out, which ends the program anyway.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps the shift within 0 to 15: byte 0xAF gives index 10 and 15,
  // hence "af". A negative char would index outside the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

// These two sizes define the stored layout: nonce, then ciphertext, then tag. Changing either
// makes existing sealed texts unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewCipherContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool IsSealedSecret(std::string_view text) { return text.starts_with(kSealedSecretPrefix); }

Result<std::string> SealSecret(std::string_view key, std::string_view plain) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter one would
  // be read past its end.
  if (key.size() != kSealKeyBytes) return Fail("secret key must be 32 bytes");
  // Keeps the plain length within the int that EncryptUpdate takes, with room for nonce and tag.
  if (plain.size() > INT_MAX - kNonceBytes - kTagBytes) return Fail("secret is too long to seal");
  // GCM must not see the same nonce twice under one key, so each call draws a new one; sealing a
  // text twice gives different results.
  auto nonce = GenerateRandomBytes(kNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  // Sized once up front, as the cipher pointer below points into it. A 10-byte secret takes 12 +
  // 10 + 16 = 38 bytes.
  std::string box = *nonce + std::string(plain.size() + kTagBytes, '\0');
  unsigned char* cipher = Bytes(box) + kNonceBytes;
  CipherContext ctx = NewCipherContext();
  int n = 0, tail = 0;
  // The tag exists only after EncryptFinal, so it is fetched last. GCM adds no padding, which puts
  // it exactly plain.size() bytes after the ciphertext begins.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plain.size()) != 1)
    return Fail("secret could not be sealed");
  return std::string(kSealedSecretPrefix) + Base64Encode(box);
}

Result<std::string> OpenSecret(std::string_view key, std::string_view sealed) {
  if (key.size() != kSealKeyBytes) return Fail("secret key must be 32 bytes");
  if (!IsSealedSecret(sealed)) return Fail("not a sealed secret");
  auto box = Base64Decode(sealed.substr(kSealedSecretPrefix.size()));
  // The minimum of 28 bytes also keeps the subtraction below from wrapping around; exactly 28 is a
  // sealed empty secret.
  if (!box || box->size() < kNonceBytes + kTagBytes) return Fail("sealed secret is malformed");
  const std::size_t length = box->size() - kNonceBytes - kTagBytes;
  const unsigned char* cipher = Bytes(*box) + kNonceBytes;
  std::string tag = box->substr(kNonceBytes + length);
  std::string plain(length, '\0');
  CipherContext ctx = NewCipherContext();
  int n = 0, tail = 0;
  // The tag must be set before DecryptFinal, which verifies it. Until then plain holds unverified
  // bytes, so it is returned only after every step has succeeded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(*box)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, cipher, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &tail) != 1)
    return Fail("sealed secret cannot be opened (wrong key or damaged text)");
  return plain;
}

}  // namespace quelta::utils
