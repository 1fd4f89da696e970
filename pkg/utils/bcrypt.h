#pragma once
// bcrypt password hashing and verification.
//
// Both functions are thread-safe: each call works on its own buffers. bcrypt only ever
// reads the first 72 bytes of a password; hashing refuses longer passwords instead of
// silently storing a hash of a shorter one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::utils {

// The cost every stored password and the password nodes use (2^14 rounds).
inline constexpr int kBcryptCost = 14;
// The longest password bcrypt reads.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// Hashes `password` with a fresh random salt at `cost` (4 to 31), giving the 60-character
// modular crypt text "$2a$<cost>$<salt><digest>". Fails with
// "bcrypt: password length exceeds 72 bytes" for a longer password, with
// "bcrypt: password contains a NUL byte" (the hasher would stop reading there), with
// "bcrypt: cost %d is outside allowed range (4,31)", or when the system hasher fails.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// The cost of a bcrypt hash text ("$2a$14$..." gives 14): the two digits after
// the version, or nullopt when `hash` does not start like a bcrypt hash. Only
// the start is read: the rest of the hash may still be malformed.
std::optional<int> BcryptHashCost(std::string_view hash);

// True exactly when `hash` is a bcrypt hash (versions 2a, 2b, 2y) of `password`, using the
// cost and salt stored in the hash. Like bcrypt itself it reads only the first 72 bytes of
// the password. A mismatch, a malformed hash, another hashing scheme or a password with a
// NUL byte in those 72 bytes give false. The digests are compared in constant time.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

}  // namespace quelta::utils
