// The session token check on any input: first as a token text, then as the header and
// claims (split at the first newline) of a token signed with the server's key, so the
// checks after the signature are reached too.

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/server/admin/session_token.h"
#include "pkg/utils/base64.h"

namespace {

constexpr std::string_view kKey = "fuzz-signing-key-of-thirty-two-b";

std::string Segment(std::string_view bytes) {
  std::string s = quelta::utils::Base64UrlEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelta;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  auto now = utils::TimePoint(std::chrono::seconds(1800000000));
  (void)server::VerifySessionToken(input, now, kKey);

  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string signing_input = Segment(input.substr(0, newline)) + "." + Segment(input.substr(newline + 1));
  unsigned char mac[64];
  unsigned int mac_size = 0;
  HMAC(EVP_sha512(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(signing_input.data()),
       signing_input.size(), mac, &mac_size);
  std::string token = signing_input + "." + Segment(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
  (void)server::VerifySessionToken(token, now, kKey);
  return 0;
}
