#include "pkg/utils/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quelta::utils {
namespace {

// A bcrypt hash is "$2" + version letter + "$" + two cost digits + "$" + 53 characters of
// bcrypt's base-64 alphabet (22 for the salt, 31 for the digest): 60 bytes in all.
bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60) return false;
  const std::optional<int> cost = BcryptHashCost(hash);
  if (!cost || *cost < 4 || *cost > 31) return false;
  for (char c : hash.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Runs the system hasher over a NUL-free password and a setting (salt or full hash).
// crypt_data is large (about 32 KiB), so it lives on the heap.
Result<std::string> Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  errno = 0;
  char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  int err = errno ? errno : EINVAL;
  std::string result = out != nullptr ? out : "*";
  // The work area held the password: wipe it before it is freed.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (result[0] == '*') return Fail(std::string("bcrypt: hashing failed: ") + std::strerror(err));
  return result;
}

}  // namespace

std::optional<int> BcryptHashCost(std::string_view hash) {
  if (hash.size() < 7 || hash.substr(0, 2) != "$2") return std::nullopt;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return std::nullopt;
  if (hash[3] != '$' || hash[6] != '$') return std::nullopt;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return std::nullopt;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail("bcrypt: password contains a NUL byte");
  }
  if (cost < 4 || cost > 31) {
    return Fail("bcrypt: cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libcrypt draws the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    return Fail(std::string("bcrypt: could not make a salt: ") + std::strerror(errno));
  }
  return Crypt(std::string(password), salt);
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (!IsBcryptHash(hash)) return false;
  std::string_view read = password.substr(0, kBcryptMaxPasswordBytes);
  if (read.find('\0') != std::string_view::npos) return false;
  auto computed = Crypt(std::string(read), std::string(hash));
  if (!computed || computed->size() != hash.size()) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

}  // namespace quelta::utils
