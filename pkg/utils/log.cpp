/*
 * Turns a message and its fields into one line of text and passes it to the current spdlog logger.
 * Write drops records below the global level, has Payload build the text, and hands it over
 * ready-made; ConsoleFormatter then puts the time and level in front. FormatLine joins the same
 * two parts without a logger, so both paths give the same line. The logger sits in one atomic
 * shared pointer, which Capture swaps for one writing to memory and later puts back. Fatal skips
 * the level check and ends the process.
 */
#include "pkg/utils/log.h"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::log {
namespace {

// Indexed by the integer value of Level, so the order must follow the enum: kWarn is 3 and gives
// "WRN".
constexpr std::string_view kLevelNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    // Leaves the switch for the return below, which also serves values outside the enum.
    case Level::kFatal: break;
  }
  return spdlog::level::critical;
}

Level FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::kTrace;
    case spdlog::level::debug: return Level::kDebug;
    case spdlog::level::info: return Level::kInfo;
    case spdlog::level::warn: return Level::kWarn;
    case spdlog::level::err: return Level::kError;
    default: return Level::kFatal;
  }
}

// Bytes are read as unsigned so that UTF-8 bytes from 0x80 up don't turn negative and pass for
// control characters. Empty text needs no quotes and shows as a bare "name=".
bool NeedsQuotes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters become two hex digits: 0x1b splits into 1 and 11 and gives
        // \x1b. UTF-8 bytes go through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The record's text after the level: the message and the sorted fields. The
// console formatter below puts the time and the level in front.
std::string Payload(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  if (fields.size() == 0) return out;
  // The list's elements are const and can't be reordered in place, so pointers to them are sorted
  // instead.
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) {
    // The error field wins over the alphabet: type, error, active comes out as error, active,
    // type. The stable sort keeps fields of equal name in the order they were passed.
    const bool a_error = a->name() == "error", b_error = b->name() == "error";
    if (a_error != b_error) return a_error;
    return a->name() < b->name();
  });
  for (const Field* f : sorted) {
    out += ' ';
    out += f->name();
    out += '=';
    f->AppendValue(out);
  }
  return out;
}

void AppendPrefix(std::string& out, std::int64_t unix_nanos, Level level) {
  utils::AppendTime(out, utils::TimePoint(std::chrono::nanoseconds(unix_nanos)), 3);
  out += ' ';
  out += kLevelNames[static_cast<int>(level)];
  out += ' ';
}

// Writes "<time> <LVL> <payload>\n": the console form, no colour.
class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    // The longest usual prefix, as in "2024-03-01T10:15:30.123+01:00 INF ", takes 34 characters,
    // so 48 also leaves room for the newline.
    line.reserve(48 + msg.payload.size());
    AppendPrefix(line,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(msg.time.time_since_epoch()).count(),
                 FromSpdlog(msg.level));
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  // The formatter has no state, so a new one serves as the copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ConsoleFormatter>(); }
};

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink) {
  // Must come before the sink is moved into the logger on the next line.
  sink->set_formatter(std::make_unique<ConsoleFormatter>());
  auto logger = std::make_shared<spdlog::logger>("quelta", std::move(sink));
  logger->set_level(spdlog::level::trace);  // filtering happens before, in Enabled()
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::atomic<std::shared_ptr<spdlog::logger>>& Current() {
  // Built on first use, so code that logs during static initialisation finds a logger. A caller's
  // load() holds its own reference, which keeps that logger alive if Capture swaps it meanwhile.
  static std::atomic<std::shared_ptr<spdlog::logger>> logger{
      MakeLogger(std::make_shared<spdlog::sinks::stdout_sink_mt>())};
  return logger;
}

}  // namespace

void Field::AppendValue(std::string& out) const {
  switch (kind_) {
    case kText:
      if (NeedsQuotes(text_)) {
        AppendQuoted(out, text_);
      } else {
        out += text_;
      }
      return;
    case kBool:
      out += int_ ? "true" : "false";
      return;
    case kInt:
      out += std::to_string(int_);
      return;
    // The Field constructor fills both integers and the kind picks one: 18446744073709551615 would
    // read as -1 from int_.
    case kUint:
      out += std::to_string(uint_);
      return;
    case kDouble:
      // NaN is tested first because it fails every comparison and would otherwise come out as
      // "-Inf".
      if (!utils::AppendJsonNumber(out, double_)) out += std::isnan(double_) ? "NaN" : (double_ > 0 ? "+Inf" : "-Inf");
      return;
  }
}

Result<Level> ParseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"TRACE", Level::kTrace}, {"DEBUG", Level::kDebug}, {"INFO", Level::kInfo},
      {"WARN", Level::kWarn},   {"ERROR", Level::kError},
  };
  // The match is exact, so "info" fails, and so does "FATAL", which has no entry.
  for (const auto& [name, level] : kLevels)
    if (text == name) return level;
  return Fail("invalid log level '" + std::string(text) + "'; valid values are TRACE|DEBUG|INFO|WARN|ERROR");
}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  // Checked again for callers that use Write directly, and before Payload so that a dropped record
  // builds no text.
  if (!Enabled(level)) return;
  const std::string payload = Payload(message, fields);
  // Passed as a finished string, not a format string, so braces in a message or value stay as they
  // are.
  Current().load()->log(ToSpdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
}

void Fatal(std::string_view message, std::initializer_list<Field> fields) {
  const std::string payload = Payload(message, fields);
  auto logger = Current().load();
  logger->log(spdlog::level::critical, spdlog::string_view_t(payload.data(), payload.size()));
  // _Exit runs no destructors or exit handlers and need not flush stream buffers, so the logger,
  // std::cout and the C streams are each flushed first.
  logger->flush();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string FormatLine(std::int64_t unix_nanos, Level level, std::string_view message,
                       std::initializer_list<Field> fields) {
  std::string line;
  AppendPrefix(line, unix_nanos, level);
  line += Payload(message, fields);
  return line;
}

// The capturing sink keeps a reference to stream, so stream has to stay in place for as long as
// that sink is written to.
struct Capture::State {
  std::ostringstream stream;
  std::shared_ptr<spdlog::logger> previous;
};

Capture::Capture() : state_(new State) {
  state_->previous = Current().exchange(MakeLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(state_->stream)));
}

Capture::~Capture() {
  // The earlier logger goes back before the stream is destroyed; in the other order, new records
  // would be written to a dead stream.
  Current().store(state_->previous);
  delete state_;
}

std::string Capture::Text() const { return state_->stream.str(); }

}  // namespace quelta::log
