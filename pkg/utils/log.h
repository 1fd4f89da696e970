#pragma once
// The process-wide logger: plain console lines on standard output, one per
// record, without colour:
//
//   2024-03-01T10:15:30.123+01:00 INF [events] processing triggers=2 type=server.ready
//
// The time is local RFC 3339 with at most three fractional digits (trailing
// zeros dropped), the level three capitals (TRC DBG INF WRN ERR FTL), then the
// message, then the fields as name=value in alphabetical order of their names,
// the error field first. Texts holding spaces, quotes, "=" or control
// characters are written quoted.
//
//   log::Info("[events] processing", {{"triggers", 2}, {"type", type}});
//   log::Error("[db:cleanup] event cleanup error", {log::Err(result.error())});
//
// Every function may be called from any thread. A record below the global
// level costs one atomic load (plus building the fields' small views).

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace quelta::log {

enum class Level : int { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

// One name=value pair of a record. It refers to the name and text it was made
// from: build fields in the logging call itself.
class Field {
 public:
  Field(std::string_view name, std::string_view value) : name_(name), kind_(kText), text_(value) {}
  Field(std::string_view name, const char* value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, const std::string& value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, bool value) : name_(name), kind_(kBool), int_(value) {}
  Field(std::string_view name, double value) : name_(name), kind_(kDouble), double_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view name, T value)
      : name_(name),
        kind_(std::is_signed_v<T> ? kInt : kUint),
        int_(static_cast<std::int64_t>(value)),
        uint_(static_cast<std::uint64_t>(value)) {}

  std::string_view name() const { return name_; }
  // Appends the value as it appears after "name=".
  void AppendValue(std::string& out) const;

 private:
  enum Kind { kText, kBool, kDouble, kInt, kUint };
  std::string_view name_;
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double double_ = 0;
};

// The "error" field of a record.
inline Field Err(const Error& error) { return Field("error", std::string_view(error.message)); }
inline Field Err(std::string_view message) { return Field("error", message); }

namespace detail {
inline std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
}

// The global level: records below it are dropped. INFO until set.
inline void SetLevel(Level level) { detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
inline Level GetLevel() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }
inline bool Enabled(Level level) {
  return static_cast<int>(level) >= detail::g_level.load(std::memory_order_relaxed);
}

// Reads a level setting: exactly "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
// Anything else fails with "invalid log level '<text>'; valid values are
// TRACE|DEBUG|INFO|WARN|ERROR".
Result<Level> ParseLevel(std::string_view text);

// Writes one record when `level` is enabled.
void Write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void Trace(std::string_view message, std::initializer_list<Field> fields = {}) {
  if (Enabled(Level::kTrace)) Write(Level::kTrace, message, fields);
}
inline void Debug(std::string_view message, std::initializer_list<Field> fields = {}) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, message, fields);
}
inline void Info(std::string_view message, std::initializer_list<Field> fields = {}) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, message, fields);
}
inline void Warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, message, fields);
}
inline void Error(std::string_view message, std::initializer_list<Field> fields = {}) {
  if (Enabled(Level::kError)) Write(Level::kError, message, fields);
}

// Writes the record at fatal level whatever the global level, flushes standard
// output and ends the process with status 1 (no destructors run: other threads
// may still be working).
[[noreturn]] void Fatal(std::string_view message, std::initializer_list<Field> fields = {});

// Formats one console line (without the newline), as the logger writes it.
// Exposed for tests and for callers that print log-like lines themselves.
std::string FormatLine(std::int64_t unix_nanos, Level level, std::string_view message,
                       std::initializer_list<Field> fields);

// Sends the log to memory instead of standard output while it lives, for
// tests. Text() may be read once the logging under test has finished. Only one
// capture at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Text() const;

 private:
  struct State;
  State* state_;
};

}  // namespace quelta::log
