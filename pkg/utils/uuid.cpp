#include "pkg/utils/uuid.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace quelta::utils {

namespace {

// Ids taken from one call of the generator. Every envelope and event gets a new
// id, so this is on the per-node path: a RAND_bytes call has a fixed cost (the
// generator's update step) many times that of producing 16 bytes. 256 ids
// (4 KiB a thread) bring it to about a quarter of what 32 did.
constexpr std::size_t kIdsPerFill = 256;

// Counts forks, so that a child process never hands out ids from the random
// bytes its parent already holds (the parent would hand out the same ones).
std::atomic<unsigned> forkGeneration{0};

void registerForkHandler() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    return true;
  }();
  (void)registered;
}

// The random bytes of one thread not yet used for ids.
struct RandomBuffer {
  unsigned char bytes[16 * kIdsPerFill];
  std::size_t used = sizeof bytes;
  unsigned generation = 0;
};

// 16 random bytes not handed out before, from the calling thread's buffer.
// OpenSSL's per-thread generator answers in user space; libuuid made several
// system calls per id.
unsigned char* NextRandomBytes() {
  thread_local RandomBuffer buffer;
  registerForkHandler();
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (buffer.used == sizeof buffer.bytes || buffer.generation != generation) {
    if (RAND_bytes(buffer.bytes, sizeof buffer.bytes) != 1) {
      // No input can cause this: without a random source no identifier is safe to hand out.
      std::fputs("fatal: the system's random source failed\n", stderr);
      std::abort();
    }
    buffer.used = 0;
    buffer.generation = generation;
  }
  unsigned char* id = buffer.bytes + buffer.used;
  buffer.used += 16;
  return id;
}

// The 36-character text of `id` with its version and the RFC 4122 variant set.
std::string UuidText(unsigned char* id, unsigned version) {
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | (version << 4));
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  // Where the two digits of each byte go in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx":
  // every envelope gets an id, so this runs several times per flow run.
  static constexpr unsigned char kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  char text[36];
  text[8] = text[13] = text[18] = text[23] = '-';
  for (int i = 0; i < 16; ++i) {
    text[kAt[i]] = kHex[id[i] >> 4];
    text[kAt[i] + 1] = kHex[id[i] & 0x0f];
  }
  return std::string(text, sizeof text);
}

}  // namespace

std::string NewUuid() { return UuidText(NextRandomBytes(), 4); }

std::string NewTimeOrderedUuid(TimePoint at) {
  unsigned char* id = NextRandomBytes();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const auto stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  for (int i = 0; i < 6; ++i) id[i] = static_cast<unsigned char>(stamp >> (8 * (5 - i)));
  return UuidText(id, 7);
}

Result<std::string> ParseUuid(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 36 + 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string canonical;
  if (s.size() == 36) {
    canonical.assign(s);
  } else if (s.size() == 32) {
    canonical.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
      canonical += s[i];
    }
  } else {
    return Fail("invalid UUID length: " + std::to_string(text.size()));
  }
  for (std::size_t i = 0; i < 36; ++i) {
    char& c = canonical[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return Fail("invalid UUID format");
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail("invalid UUID format");
  }
  return canonical;
}

bool IsUuid(std::string_view text) { return ParseUuid(text).has_value(); }

}  // namespace quelta::utils
