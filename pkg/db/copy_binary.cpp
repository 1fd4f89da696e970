#include "pkg/db/copy_binary.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>

#include "pkg/utils/utf8.h"

namespace quelta::db {

namespace {

// The signature, the flags (no OIDs) and the length of the header extension (none).
constexpr std::string_view kHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
// A field count of -1 ends the rows.
constexpr std::string_view kTrailer{"\377\377", 2};

// PostgreSQL counts time from 2000-01-01 00:00:00 UTC.
constexpr std::chrono::sys_seconds kPostgresEpoch{std::chrono::seconds(946684800)};

int HexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

BinaryRows::BinaryRows() : bytes_(kHeader) {}

void BinaryRows::putBigEndian(std::uint64_t value, int bytes) {
  char out[8];
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
  bytes_.append(out, static_cast<std::size_t>(bytes));
}

void BinaryRows::StartRow(std::int16_t fields) { putBigEndian(static_cast<std::uint16_t>(fields), 2); }

void BinaryRows::AddNull() { putBigEndian(0xFFFFFFFFu, 4); }

void BinaryRows::Add(std::string_view text) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  // The database refuses a whole COPY for one byte that is no UTF-8: such bytes
  // become U+FFFD, so one run's odd text costs no other run its record.
  const std::optional<std::string> mended = utils::ReplaceInvalidUtf8(text);
  if (mended) text = *mended;
  putBigEndian(text.size(), 4);
  bytes_.append(text);
}

void BinaryRows::Add(bool value) {
  putBigEndian(1, 4);
  bytes_ += value ? '\1' : '\0';
}

void BinaryRows::Add(std::int32_t value) {
  putBigEndian(4, 4);
  putBigEndian(static_cast<std::uint32_t>(value), 4);
}

void BinaryRows::Add(std::int64_t value) {
  putBigEndian(8, 4);
  putBigEndian(static_cast<std::uint64_t>(value), 8);
}

void BinaryRows::Add(double value) {
  putBigEndian(8, 4);
  putBigEndian(std::bit_cast<std::uint64_t>(value), 8);
}

void BinaryRows::Add(const Uuid& value) {
  // The canonical text: 32 hex digits, dashes between their groups.
  const std::string text = value.ToString();
  char raw[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size() && n < sizeof raw; ++i) {
    if (text[i] == '-') continue;
    raw[n++] = static_cast<char>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1]));
    ++i;
  }
  putBigEndian(16, 4);
  bytes_.append(raw, sizeof raw);
}

void BinaryRows::Add(utils::TimePoint value) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(value) - kPostgresEpoch;
  Add(static_cast<std::int64_t>(us.count()));
}

void BinaryRows::Add(const RawJson& value) {
  if (value.empty()) AddNull();
  else Add(std::string_view(value.text));
}

std::string BinaryRows::Finish() && {
  bytes_.append(kTrailer);
  return std::move(bytes_);
}

}  // namespace quelta::db
