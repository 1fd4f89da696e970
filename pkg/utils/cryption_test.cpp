/*
 * Exercises random bytes, digests, Base64, UUIDs and sealed secrets, partly against fixed answers
 * and partly by round trips. Fixed answers pin the exact output format, which a round trip alone
 * would miss if both directions changed together. Refusals are compared by their message text
 * where one is given, so rewording such a message breaks these tests. The tests share no state and
 * may run in any order.
 */
#include "pkg/utils/cryption.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/utils/base64.h"
#include "pkg/utils/uuid.h"

namespace quelta::utils {
namespace {

TEST(GenerateRandomBytes, GivesTheRequestedCountOfFreshBytes) {
  auto a = GenerateRandomBytes(32);
  auto b = GenerateRandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // A count of zero succeeds with an empty string rather than failing.
  EXPECT_EQ(GenerateRandomBytes(0).value(), "");
}

TEST(Sha256, HexDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would end. The
  // expected "00ff10" also shows that small bytes keep their leading zero digit.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key with empty data is accepted and still gives a full-length result.
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
}

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two digits in which the
// alphabets differ: "+/+/" in one and "-_-_" in the other. Inputs of one, two and three bytes
// cover both padding lengths and none.
TEST(Base64, EncodesBothAlphabetsWithPadding) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(Base64Decode(c.standard).value(), c.bytes);
    EXPECT_EQ(Base64UrlDecode(c.url).value(), c.bytes);
  }
}

TEST(Base64, DecodingIsStrictButSkipsLineBreaks) {
  // Line breaks are skipped wherever they stand, even between the two padding signs in the next
  // check.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
  // The refused texts cover missing or excess padding, data after the padding, a foreign
  // character, the URL alphabet and a leftover single digit.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zg=a", "Zm9v!", "-_-_", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(Base64UrlDecode("+/+/").has_value());
  EXPECT_FALSE(Base64UrlDecode("Zg").has_value());
  // The reported position counts from zero: the four good digits take 0 to 3, so "!" is at 4.
  EXPECT_EQ(Base64Decode("Zm9v!").error().message, "illegal base64 data at input byte 4");
}

TEST(Uuid, NewIdsAreVersion4LowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuid();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 follows 8 digits, a dash, 4 digits and a dash, and holds the version. Position
    // 19 opens the fourth group, whose top two bits are the variant 10, hence one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    // Parsing gives back the canonical form, so equality shows that new ids are already lower case
    // and dashed.
    EXPECT_EQ(ParseUuid(id).value(), id);
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParseAcceptsUsualSpellingsAndGivesTheCanonicalForm) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b8109dad11d180b400c04fd430c8", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}) {
    auto id = ParseUuid(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, canonical);
  }
  // A wrong length is reported before the format is looked at, with the length found. The last two
  // texts have the right length, 36, and fail on a wrong separator and a non-hexadecimal digit.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
  };
  for (const auto& c : bad) {
    auto id = ParseUuid(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().message, c.error);
  }
  EXPECT_TRUE(IsUuid(canonical));
  EXPECT_FALSE(IsUuid("flow-1"));
}

TEST(SealSecret, RoundTripsWithAFreshNoncePerSeal) {
  const std::string key(kSealKeyBytes, 'k');
  // The plain texts include the empty one, one with a zero byte and one much longer than a cipher
  // block.
  for (std::string plain : {std::string(), std::string("s3cret"), std::string("\x00\xff\n", 3), std::string(5000, 'x')}) {
    auto a = SealSecret(key, plain);
    auto b = SealSecret(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(IsSealedSecret(*a)) << *a;
    EXPECT_NE(*a, *b);
    // Searching for an empty string succeeds at position 0, so the empty plain text is replaced by
    // a byte that Base64 text cannot contain.
    EXPECT_EQ(a->find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_EQ(OpenSecret(key, *a).value(), plain);
  }
}

TEST(SealSecret, IsAes256GcmUnderTheVersionPrefix) {
  // The all-zero key, nonce and block: a published AES-256-GCM test vector.
  const std::string zeros(32, '\0');
  // The box is put together by hand as 12 bytes of nonce, 16 of ciphertext and 16 of tag. Opening
  // it pins the stored layout, so a change of order or sizes that would strand existing secrets
  // fails here.
  const std::string box = std::string(12, '\0') +
                          std::string("\xce\xa7\x40\x3d\x4d\x60\x6b\x6e\x07\x4e\xc5\xd3\xba\xf3\x9d\x18", 16) +
                          std::string("\xd0\xd1\xc8\xa7\x99\x99\x6b\xf0\x26\x5b\x98\xb5\xd4\x8a\xb9\x19", 16);
  EXPECT_EQ(OpenSecret(zeros, "qenc:v1:" + Base64Encode(box)).value(), std::string(16, '\0'));
}

TEST(OpenSecret, RefusesEverythingNotSealedUnderTheKey) {
  const std::string key(kSealKeyBytes, 'k');
  const std::string sealed = SealSecret(key, "value").value();
  std::string tampered = sealed;
  // Five plain bytes make a box of 12 + 5 + 16 = 33 bytes, which is 44 Base64 digits without
  // padding. The third digit from the end therefore carries tag bits, and exchanging it for
  // another valid digit leaves the Base64 sound, so the failure comes from authentication.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const std::string opened_err = "sealed secret cannot be opened (wrong key or damaged text)";
  // The 27-byte box is one short of nonce plus tag, 12 + 16 = 28, the least that can be opened.
  struct Case {
    std::string key, text, error;
  } cases[] = {
      {std::string(kSealKeyBytes, 'j'), sealed, opened_err},
      {key, tampered, opened_err},
      {key, "value", "not a sealed secret"},
      {key, "qenc:v1:***", "sealed secret is malformed"},
      {key, "qenc:v1:" + Base64Encode(std::string(27, 'a')), "sealed secret is malformed"},
      {std::string(16, 'k'), sealed, "secret key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto opened = OpenSecret(c.key, c.text);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().message, c.error) << c.text;
  }
  EXPECT_EQ(SealSecret("short", "x").error().message, "secret key must be 32 bytes");
}

}  // namespace
}  // namespace quelta::utils
