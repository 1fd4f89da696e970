#pragma once
// The helper functions that every script finds on the global `lib`, as plain
// functions of texts. AddLibToVm (jsvm.h) exposes them to scripts under the
// names UUID, NowISO, NowMs, NowSec, SHA256, Base64Encode, Base64Decode,
// Base64EncodeUrl and Base64DecodeUrl. All are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelta::jsvm {

using SystemTime = std::chrono::system_clock::time_point;

// A new random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string libUuid();

// `now` in UTC as YYYY-MM-DDThh:mm:ss.sssZ (milliseconds truncated).
std::string libNowISO(SystemTime now);

// Milliseconds and whole seconds since the Unix epoch.
int64_t libNowMs(SystemTime now);
int64_t libNowSec(SystemTime now);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string libSha256(std::string_view text);

// Standard Base64 ("+", "/") and its URL-safe form ("-", "_"), both "="-padded.
std::string base64Encode(std::string_view bytes);
std::string base64EncodeUrl(std::string_view bytes);

// The bytes of padded Base64 of the function's alphabet; carriage returns and
// line feeds are skipped. Any other fault (a character outside the alphabet,
// missing or misplaced padding) gives the empty text.
std::string base64Decode(std::string_view text);
std::string base64DecodeUrl(std::string_view text);

}  // namespace quelta::jsvm
