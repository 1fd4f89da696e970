#pragma once
// Cryptographic helpers over OpenSSL: secure random bytes, SHA-256, HMAC and
// authenticated encryption of stored secrets.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::utils {

// Returns `n` bytes from the system's cryptographically secure random source,
// or the error "error generating random key: <source's error>".
Result<std::string> GenerateRandomBytes(std::size_t n);

// The SHA-256 digest of `bytes`: 32 raw bytes.
std::string Sha256(std::string_view bytes);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// The HMAC-SHA-256 of `data` under `key`: 32 raw bytes (token signatures).
std::string HmacSha256(std::string_view key, std::string_view data);

// `bytes` as lower-case hexadecimal digits, two per byte.
std::string HexEncode(std::string_view bytes);

// ---- Secrets at rest ----
//
// A sealed secret is the text kSealedSecretPrefix followed by the standard Base64
// of nonce (12 bytes), ciphertext and tag (16 bytes) of AES-256-GCM. The prefix
// names the format's version, so that texts stored before sealing existed (or
// under a later format) can be told apart. All three functions are thread-safe.

// The length of a sealing key in bytes (AES-256).
inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::string_view kSealedSecretPrefix = "qenc:v1:";

// Whether `text` carries the sealed-secret prefix.
bool IsSealedSecret(std::string_view text);

// Seals `plain` under `key` (kSealKeyBytes bytes) with a fresh random nonce, so
// sealing one text twice gives two different texts. Fails with "secret key must
// be 32 bytes", or when the random source or the cipher fails.
Result<std::string> SealSecret(std::string_view key, std::string_view plain);

// Opens a text made by SealSecret. Fails with "secret key must be 32 bytes",
// "not a sealed secret" (no prefix), "sealed secret is malformed" (bad Base64 or
// too short) or "sealed secret cannot be opened (wrong key or damaged text)".
// Never returns a text that was not sealed under `key`.
Result<std::string> OpenSecret(std::string_view key, std::string_view sealed);

}  // namespace quelta::utils
