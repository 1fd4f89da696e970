/*
 * Hashes passwords and checks them against right, wrong, overlong and malformed inputs. Most tests
 * pass cost 4, the lowest the hasher accepts, since each step up doubles the work; only the first
 * runs at the default 14, about 1024 times as slow. A Result is asserted before it is
 * dereferenced.
 */
#include "pkg/utils/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace quelta::utils {
namespace {

TEST(Bcrypt, HashAtDefaultCostIsVersion2aAndVerifies) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(hash->size(), 60u);
  // The first seven characters hold version and cost, so this also pins the default cost.
  EXPECT_EQ(hash->substr(0, 7), "$2a$14$");
  EXPECT_TRUE(CheckPasswordHash("correct horse", *hash));
  EXPECT_FALSE(CheckPasswordHash("correct horsf", *hash));
  EXPECT_FALSE(CheckPasswordHash("", *hash));
}

TEST(Bcrypt, SaltIsFreshEachTime) {
  auto a = HashPassword("same", 4);
  auto b = HashPassword("same", 4);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckPasswordHash("same", *a));
  EXPECT_TRUE(CheckPasswordHash("same", *b));
}

TEST(Bcrypt, KnownVectorOfAnotherCostMatches) {
  // A published bcrypt test vector: cost 5, fixed salt.
  const std::string hash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // No cost is passed: the check takes cost 5 and the salt from the hash text itself.
  EXPECT_TRUE(CheckPasswordHash("U*U", hash));
  EXPECT_FALSE(CheckPasswordHash("U*V", hash));
}

TEST(Bcrypt, HashingRefusesWhatBcryptWouldTruncate) {
  std::string p72(72, 'x');
  auto ok = HashPassword(p72, 4);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(CheckPasswordHash(p72, *ok));

  auto too_long = HashPassword(p72 + "y", 4);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "bcrypt: password length exceeds 72 bytes");

  // The explicit length 7 keeps the bytes after the NUL; without it the string would end at "abc",
  // which hashes normally.
  auto nul = HashPassword(std::string("abc\0def", 7), 4);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "bcrypt: password contains a NUL byte");
}

TEST(Bcrypt, CompareReadsOnlyTheFirst72Bytes) {
  std::string p72(72, 'k');
  auto hash = HashPassword(p72, 4);
  ASSERT_TRUE(hash);
  // These 86 bytes are cut to the first 72 before hashing, so they match, while 71 bytes are a
  // different password.
  EXPECT_TRUE(CheckPasswordHash(p72 + "anything after", *hash));
  EXPECT_FALSE(CheckPasswordHash(p72.substr(0, 71), *hash));
  // A NUL inside the read bytes would make the system hasher stop early: never a match.
  auto short_hash = HashPassword("abc", 4);
  ASSERT_TRUE(short_hash);
  EXPECT_FALSE(CheckPasswordHash(std::string("abc\0def", 7), *short_hash));
}

TEST(Bcrypt, CostOutsideRangeIsRefused) {
  // The nearest values outside 4 to 31, refused before any hashing starts.
  for (int cost : {3, 32}) {
    auto r = HashPassword("secret", cost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "bcrypt: cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  }
}

TEST(Bcrypt, MalformedOrForeignHashesNeverMatch) {
  auto good = HashPassword("pw-12345", 4);
  ASSERT_TRUE(good);
  // The same password under SHA-512 crypt: the system library would accept it, bcrypt must not.
  crypt_data data{};
  std::string sha = crypt_r("pw-12345", "$6$saltsaltsalt$", &data);
  // The password is right in every case, so only the hash text can cause the refusal. The edits in
  // the middle keep the length at 60, which lets them get past the size check: "99" parses as a
  // cost and fails on its range, and "!" fails on the alphabet.
  const std::string cases[] = {
      "",
      *good + "x",                                // 61 bytes
      good->substr(0, 59),                        // truncated
      "$2x$" + good->substr(4),                   // unknown version letter
      "$3a$" + good->substr(4),                   // unknown major version
      good->substr(0, 4) + "99" + good->substr(6),  // cost out of range
      good->substr(0, 20) + "!" + good->substr(21),  // not bcrypt base-64
      sha,
  };
  for (const auto& hash : cases) {
    EXPECT_FALSE(CheckPasswordHash("pw-12345", hash)) << hash;
  }
}

}  // namespace
}  // namespace quelta::utils
