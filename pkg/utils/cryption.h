#pragma once
// Cryptographic helpers over OpenSSL: secure random bytes and SHA-256.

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

}  // namespace quelta::utils
