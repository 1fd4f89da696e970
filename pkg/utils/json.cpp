#include "pkg/utils/json.h"

#include "pkg/utils/base64.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quelta::utils {
namespace {

// Byte classes for string escaping. 0: copied as is; 1: ASCII that needs an
// escape; 2: first byte of a multi-byte UTF-8 sequence or a stray byte, which
// must be validated.
constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  classes['<'] = 1;
  classes['>'] = 1;
  classes['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClass = MakeByteClasses();

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: AppendUnicodeEscape(out, c); break;  // other control characters, < > &
  }
}

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes there
// are not one: overlong forms, surrogates and code points above U+10FFFF are
// invalid too.
std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(b(1)) || !cont(b(2))) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(b(1)) || !cont(b(2)) || !cont(b(3))) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// One open array or object of the writer, with the position of the next element.
struct OpenContainer {
  bool is_array;
  bool first;
  Json::array_t::const_iterator next_element, end_element;
  Json::object_t::const_iterator next_member, end_member;
};

// Appends a value that is no array or object.
Result<void> AppendScalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = value.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                                          : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return {};
    }
    case Json::value_t::number_float:
      return AppendJsonNumber(out, value.get<double>());
    case Json::value_t::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      return {};
    case Json::value_t::binary: {
      // Byte lists are written as base64 text.
      const auto& bytes = value.get_binary();
      AppendJsonString(out, Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      return {};
    }
    default:
      return Fail("json: unsupported value: discarded");
  }
}

// Writes `root` with an explicit stack of open containers rather than by
// recursion, so deep values cannot exhaust a thread's stack.
Result<void> AppendValue(std::string& out, const Json& root) {
  // One stack per thread, kept between calls: no allocation on the hot path.
  thread_local std::vector<OpenContainer> open;
  open.clear();
  const Json* next = &root;
  while (true) {
    if (next != nullptr) {
      const Json& value = *next;
      next = nullptr;
      if (value.is_array() || value.is_object()) {
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
          open.clear();
          return Fail("json: nesting deeper than 10000 levels");
        }
        const bool is_array = value.is_array();
        if (value.empty()) {
          out += is_array ? "[]" : "{}";
        } else {
          OpenContainer& c = open.emplace_back();
          c.is_array = is_array;
          c.first = true;
          // An object is a std::map<std::string, ...>: members come in byte order.
          if (is_array) {
            const auto& array = value.get_ref<const Json::array_t&>();
            c.next_element = array.begin();
            c.end_element = array.end();
          } else {
            const auto& object = value.get_ref<const Json::object_t&>();
            c.next_member = object.begin();
            c.end_member = object.end();
          }
          out += is_array ? '[' : '{';
        }
      } else if (auto ok = AppendScalar(out, value); !ok) {
        open.clear();
        return ok;
      }
    }
    if (open.empty()) return {};
    OpenContainer& c = open.back();
    if (c.is_array) {
      if (c.next_element == c.end_element) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (!c.first) out += ',';
      c.first = false;
      next = &*c.next_element++;
    } else {
      if (c.next_member == c.end_member) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (!c.first) out += ',';
      c.first = false;
      AppendJsonString(out, c.next_member->first);
      out += ':';
      next = &c.next_member->second;
      ++c.next_member;
    }
  }
}

// Builds the value while nlohmann's parser reads the text, turning every number
// into a double and bounding the nesting.
class DoubleReader {
 public:
  explicit DoubleReader(Json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(std::int64_t v) { return Add(static_cast<double>(v)); }
  bool number_unsigned(std::uint64_t v) { return Add(static_cast<double>(v)); }
  bool number_float(double v, const std::string&) { return Add(v); }
  bool string(std::string& v) { return Add(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool key(std::string& k) {
    // operator[] replaces an earlier member of the same key: the last one wins.
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos && what.starts_with("[json.")) {
      what.remove_prefix(pos + 2);
    }
    error_ = "invalid JSON: " + std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool Add(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  template <class V>
  Json* Place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<Json::array_t&>();
      array.emplace_back(std::forward<V>(v));
      return &array.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  bool Open(Json::value_t kind) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      error_ = "invalid JSON: nesting deeper than 10000 levels";
      return false;
    }
    // A container's address stays valid while it is open: its parent gains no
    // further members until it is closed.
    stack_.push_back(Place(kind));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t n = ValidSequenceLength(text, i);
      // U+2028 and U+2029 end lines in scripts: escaped so the text can sit in one.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out.append(text.data() + run, i - run);
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
        i += 3;
        run = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\\ufffd";
      ++i;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    AppendAsciiEscape(out, c);
    ++i;
    run = i;
  }
  out.append(text.data() + run, i - run);
  out += '"';
}

Result<void> AppendJsonNumber(std::string& out, double number) {
  if (std::isnan(number)) return Fail("json: unsupported value: NaN");
  if (std::isinf(number)) return Fail(number > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Whole numbers of up to 15 digits (counts, sizes, ids: most numbers written)
  // are their digits; the road below gives the same text for them, slower.
  if (std::fabs(number) < 1e15 && number == static_cast<double>(static_cast<std::int64_t>(number)) &&
      !(number == 0 && std::signbit(number))) {
    char whole[24];
    auto w = std::to_chars(whole, whole + sizeof whole, static_cast<std::int64_t>(number));
    out.append(whole, w.ptr);
    return {};
  }
  // The shortest digits that read back to the same double come from the
  // scientific form ("-1.2345e+02"); they are then laid out as the system writes
  // numbers. (The fixed form of to_chars would print large whole numbers exactly,
  // 18446744073709551616 instead of 18446744073709552000.)
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', r.ptr - p));
  char digits[24];
  int count = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[count++] = *q;
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exponent);

  const double magnitude = std::fabs(number);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    char exp_buf[8];
    auto er = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent < 0 ? -exponent : exponent);
    out.append(exp_buf, er.ptr);
    return {};
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (point >= count) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, count - point);
  }
  return {};
}

Result<void> AppendJson(std::string& out, const Json& value) { return AppendValue(out, value); }

Result<std::string> WriteJson(const Json& value) {
  std::string out;
  out.reserve(128);
  if (auto ok = AppendValue(out, value); !ok) return std::unexpected(ok.error());
  return out;
}

namespace {

// `text` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD,
// or nullopt when the text is valid UTF-8 already (the common case).
std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = ValidSequenceLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string fixed(text.substr(0, i));
  fixed.reserve(text.size() + 16);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      fixed += text[i++];
      continue;
    }
    std::size_t n = ValidSequenceLength(text, i);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(text.data() + i, n);
      i += n;
    }
  }
  return fixed;
}

}  // namespace

Result<Json> ReadJson(std::string_view text) {
  // Invalid UTF-8 reads as U+FFFD, as the writer writes it.
  const std::optional<std::string> fixed = ReplaceInvalidUtf8(text);
  if (fixed) text = *fixed;
  Json root;
  DoubleReader reader(root);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false);
  if (!ok) {
    if (reader.error().empty()) return Fail("invalid JSON");
    return Fail(reader.error());
  }
  return root;
}

}  // namespace quelta::utils
