#include "pkg/utils/json.h"

#include "pkg/utils/base64.h"
#include "pkg/utils/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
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

// What the writer writes into when it only measures: the bytes are counted, not
// kept. It takes the calls the writer makes on a std::string.
struct ByteCount {
  std::size_t n = 0;
  std::size_t size() const { return n; }
  void reserve(std::size_t) {}
  void append(const char*, std::size_t count) { n += count; }
  void append(const char* begin, const char* end) { n += static_cast<std::size_t>(end - begin); }
  void append(std::size_t count, char) { n += count; }
  ByteCount& operator+=(char) {
    ++n;
    return *this;
  }
  ByteCount& operator+=(const char* text) {
    n += std::strlen(text);
    return *this;
  }
};

// What the writer writes into when it makes text: the bytes go through a cursor
// into a std::string sized ahead and cut to what was written when this ends.
// std::string's own push_back and append cost a call and a capacity check each,
// which for short keys and texts was most of the writing. The room ahead grows
// with what this writer wrote, not with the text before it, so appending to a
// long text zero-fills no more than the new part.
class TextOut {
 public:
  explicit TextOut(std::string& out) : out_(out), start_(out.size()) { take(start_, kFirstRoom); }
  ~TextOut() { out_.resize(size()); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  std::size_t size() const { return static_cast<std::size_t>(at_ - out_.data()); }
  void reserve(std::size_t total) {
    if (total > out_.size()) take(size(), total - size());
  }
  void append(const char* text, std::size_t count) { std::memcpy(room(count), text, count); }
  void append(const char* begin, const char* end) { append(begin, static_cast<std::size_t>(end - begin)); }
  void append(std::size_t count, char c) { std::memset(room(count), c, count); }
  TextOut& operator+=(char c) {
    *room(1) = c;
    return *this;
  }
  TextOut& operator+=(const char* text) {
    append(text, std::strlen(text));
    return *this;
  }

 private:
  static constexpr std::size_t kFirstRoom = 128;
  // `count` bytes to write at the cursor, which moves past them.
  char* room(std::size_t count) {
    if (static_cast<std::size_t>(end_ - at_) < count) grow(count);
    char* at = at_;
    at_ += count;
    return at;
  }
  [[gnu::noinline]] void grow(std::size_t count) {
    const std::size_t used = size();
    take(used, std::max(count, used - start_ + kFirstRoom));
  }
  // Room for `more` bytes after the first `used` ones, the cursor after those.
  void take(std::size_t used, std::size_t more) {
    out_.resize(used + more);
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  const std::size_t start_;  // where this writer's text begins
  char* at_ = nullptr;       // the cursor, in out_
  char* end_ = nullptr;      // the end of the room taken
};

template <class Out>
void AppendUnicodeEscape(Out& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

template <class Out>
void AppendAsciiEscape(Out& out, unsigned char c) {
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

// AppendJsonString, telling whether the text was valid UTF-8 (nothing replaced).
template <class Out>
bool AppendJsonStringChecked(Out& out, std::string_view text) {
  // Most texts (keys, ids, names) hold no byte to escape or check: found in
  // one scan, copied in one piece.
  std::size_t i = 0;
  while (i < text.size() && kByteClass[static_cast<unsigned char>(text[i])] == 0) ++i;
  if (i == text.size()) {
    out += '"';
    out.append(text.data(), text.size());
    out += '"';
    return true;
  }
  bool valid = true;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t n = Utf8SequenceLength(text, i);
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
      valid = false;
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
  return valid;
}

// AppendJsonNumber into any output the writer writes into.
template <class Out>
Result<void> AppendNumber(Out& out, double number) {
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

// How the writer treats the value it writes: kRead leaves it alone; kNormalize
// also turns it into what reading the text back gives, where that is plain.
enum class WriteMode { kRead, kNormalize };

// One open array or object of the writer, with the position of the next element.
template <WriteMode M>
struct OpenContainer {
  using ArrayIt = std::conditional_t<M == WriteMode::kRead, Json::array_t::const_iterator, Json::array_t::iterator>;
  using ObjectIt =
      std::conditional_t<M == WriteMode::kRead, Json::object_t::const_iterator, Json::object_t::iterator>;
  bool is_array;
  bool first;
  ArrayIt next_element, end_element;
  ObjectIt next_member, end_member;
};

template <WriteMode M>
using JsonRef = std::conditional_t<M == WriteMode::kRead, const Json&, Json&>;

// Appends a value that is no array or object. In kNormalize mode an integer
// becomes a double after it is written, and `plain` is cleared for what reading
// the text back changes otherwise: a replaced byte, a byte list, -0.
template <WriteMode M, class Out>
Result<void> AppendScalar(Out& out, JsonRef<M> value, bool& plain) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      const bool isUnsigned = value.is_number_unsigned();
      auto r = isUnsigned ? std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>())
                          : std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>());
      out.append(buf, r.ptr);
      if constexpr (M == WriteMode::kNormalize) {
        // A double holds every integer up to 2^53 exactly, whose digits it is
        // then written as too; a larger one reads back rounded, which is left
        // to the text road (the value keeps its digits).
        constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
        const bool exact = isUnsigned ? value.template get<std::uint64_t>() <= kExact
                                      : value.template get<std::int64_t>() >= -static_cast<std::int64_t>(kExact) &&
                                            value.template get<std::int64_t>() <= static_cast<std::int64_t>(kExact);
        if (!exact) {
          plain = false;
        } else {
          value = isUnsigned ? static_cast<double>(value.template get<std::uint64_t>())
                             : static_cast<double>(value.template get<std::int64_t>());
        }
      }
      return {};
    }
    case Json::value_t::number_float: {
      const double d = value.template get<double>();
      if (d == 0 && std::signbit(d)) plain = false;
      return AppendNumber(out, d);
    }
    case Json::value_t::string:
      if (!AppendJsonStringChecked(out, value.template get_ref<const std::string&>())) plain = false;
      return {};
    case Json::value_t::binary: {
      // Byte lists are written as base64 text.
      plain = false;
      const auto& bytes = value.get_binary();
      AppendJsonStringChecked(out, Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      return {};
    }
    default:
      return Fail("json: unsupported value: discarded");
  }
}

// Writes `root` with an explicit stack of open containers rather than by
// recursion, so deep values cannot exhaust a thread's stack. `depth` counts the
// containers `root` sits in when it is part of a larger value.
template <WriteMode M, class Out>
Result<void> AppendValue(Out& out, JsonRef<M> root, bool& plain, int depth = 0) {
  // One stack per thread, kept between calls: no allocation on the hot path.
  thread_local std::vector<OpenContainer<M>> open;
  open.clear();
  using Ptr = std::remove_reference_t<JsonRef<M>>*;
  Ptr next = &root;
  while (true) {
    if (next != nullptr) {
      JsonRef<M> value = *next;
      next = nullptr;
      if (value.is_array() || value.is_object()) {
        if (open.size() + static_cast<std::size_t>(depth) >= static_cast<std::size_t>(kMaxJsonDepth)) {
          open.clear();
          return Fail("json: nesting deeper than 10000 levels");
        }
        const bool is_array = value.is_array();
        if (value.empty()) {
          out += is_array ? "[]" : "{}";
        } else {
          auto& c = open.emplace_back();
          c.is_array = is_array;
          c.first = true;
          // An object is a std::map<std::string, ...>: members come in byte order.
          if (is_array) {
            auto& array = value.template get_ref<std::conditional_t<M == WriteMode::kRead, const Json::array_t&,
                                                                    Json::array_t&>>();
            c.next_element = array.begin();
            c.end_element = array.end();
          } else {
            auto& object = value.template get_ref<std::conditional_t<M == WriteMode::kRead, const Json::object_t&,
                                                                     Json::object_t&>>();
            c.next_member = object.begin();
            c.end_member = object.end();
          }
          out += is_array ? '[' : '{';
        }
      } else if (auto ok = AppendScalar<M>(out, value, plain); !ok) {
        open.clear();
        return ok;
      }
    }
    if (open.empty()) return {};
    auto& c = open.back();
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
      if (!AppendJsonStringChecked(out, c.next_member->first)) plain = false;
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

void AppendJsonString(std::string& out, std::string_view text) { (void)AppendJsonStringChecked(out, text); }

Result<void> AppendJsonNumber(std::string& out, double number) { return AppendNumber(out, number); }

Result<void> AppendJson(std::string& out, const Json& value) {
  TextOut text(out);
  bool plain = true;
  return AppendValue<WriteMode::kRead>(text, value, plain);
}

Result<std::string> WriteJson(const Json& value) {
  std::string out;
  if (auto ok = AppendJson(out, value); !ok) return std::unexpected(ok.error());
  return out;
}

void ReleaseJson(Json& value) noexcept {
  if (!value.is_structured()) {
    value = nullptr;
    return;
  }
  // The non-empty arrays and objects in pre-order: each comes after the one
  // holding it, so emptying them back to front empties every one before its
  // holder.
  thread_local std::vector<Json*> containers;
  containers.clear();
  try {
    containers.push_back(&value);
    for (std::size_t i = 0; i < containers.size(); ++i) {
      Json& c = *containers[i];
      if (c.is_array()) {
        for (Json& item : c.get_ref<Json::array_t&>()) {
          if (item.is_structured() && !item.empty()) containers.push_back(&item);
        }
      } else {
        for (auto& member : c.get_ref<Json::object_t&>()) {
          if (member.second.is_structured() && !member.second.empty()) containers.push_back(&member.second);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // No room for the list (this runs in destructors): only what it holds is
    // emptied first, the destructor takes the rest.
  }
  for (std::size_t i = containers.size(); i-- > 0;) {
    Json& c = *containers[i];
    if (c.is_array()) {
      c.get_ref<Json::array_t&>().clear();
    } else {
      c.get_ref<Json::object_t&>().clear();
    }
  }
  // A very large value's list is not kept for the life of the thread.
  if (containers.capacity() > 65536) {
    containers = {};
  } else {
    containers.clear();
  }
  value = nullptr;
}

Result<int64_t> MeasureJson(const Json& value, bool& plain, int depth) {
  ByteCount count;
  if (auto ok = AppendValue<WriteMode::kRead>(count, value, plain, depth); !ok) return std::unexpected(ok.error());
  return static_cast<int64_t>(count.n);
}

Result<int64_t> MeasureJsonNormalizing(Json& value, bool& plain) {
  ByteCount count;
  plain = true;
  if (auto ok = AppendValue<WriteMode::kNormalize>(count, value, plain); !ok) return std::unexpected(ok.error());
  return static_cast<int64_t>(count.n);
}

namespace {

bool IsHighSurrogate(unsigned code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(unsigned code) { return code >= 0xDC00 && code <= 0xDFFF; }

// The four hex digits at `p` as `code`; false when there are fewer or one is no hex digit.
bool Hex4(const char* p, const char* end, unsigned& code) {
  if (end - p < 4) return false;
  code = 0;
  for (int i = 0; i < 4; ++i) {
    const char h = p[i];
    code <<= 4;
    if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
    else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
    else return false;
  }
  return true;
}

// Rewrites in place every escape of a lone surrogate (a high one not followed
// by the escape of a low one, or a low one on its own) as \uFFFD, which is as
// long, so that nlohmann's parser, which refuses them, reads them as the quick
// road does. Escapes pair up from any backslash: outside strings a backslash
// is an error either way.
void ReplaceLoneSurrogateEscapes(std::string& text) {
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    unsigned code = 0;
    if (text[i + 1] != 'u' || !Hex4(text.data() + i + 2, end, code)) {
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (IsHighSurrogate(code) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        Hex4(text.data() + i + 8, end, low) && IsLowSurrogate(low)) {
      i += 12;
      continue;
    }
    if (IsHighSurrogate(code) || IsLowSurrogate(code)) text.replace(i + 2, 4, "FFFD");
    i += 6;
  }
}

// Whether `text` holds the escape of a surrogate at all (the common text does not).
bool HasSurrogateEscape(std::string_view text) {
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    unsigned code = 0;
    if (Hex4(text.data() + i + 2, text.data() + text.size(), code) && (IsHighSurrogate(code) || IsLowSurrogate(code))) {
      return true;
    }
  }
  return false;
}

// A reader for the common case: well-formed JSON in valid UTF-8, nesting well
// within bounds. It gives exactly what the general road below gives (every
// number a double; the last of equal member names wins) at a fraction of its
// cost, and gives up (false) on anything else, leaving the text to that road,
// which also words the errors.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(Json& root) {
    thread_local std::vector<Json*> open;
    open.clear();
    Json* slot = &root;
    while (true) {
      SkipSpace();
      if (p_ == end_) return false;
      // One value into *slot; containers are opened and their first slot taken.
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxOpen) return false;
        ++p_;
        SkipSpace();
        if (c == '{') {
          *slot = Json::object();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
          } else {
            open.push_back(slot);
            if (!(slot = Member(*slot))) return false;
            continue;
          }
        } else {
          *slot = Json::array();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
          } else {
            open.push_back(slot);
            auto& items = slot->get_ref<Json::array_t&>();
            slot = &items.emplace_back();
            continue;
          }
        }
      } else if (!Scalar(*slot)) {
        return false;
      }
      // Close what is complete; take the next slot of the innermost container.
      slot = nullptr;
      while (!open.empty()) {
        SkipSpace();
        if (p_ == end_) return false;
        Json* top = open.back();
        const char d = *p_++;
        if (top->is_array()) {
          if (d == ']') {
            open.pop_back();
            continue;
          }
          if (d != ',') return false;
          slot = &top->get_ref<Json::array_t&>().emplace_back();
          break;
        }
        if (d == '}') {
          open.pop_back();
          continue;
        }
        if (d != ',') return false;
        SkipSpace();
        if (!(slot = Member(*top))) return false;
        break;
      }
      if (!slot) {
        SkipSpace();
        return p_ == end_;
      }
    }
  }

 private:
  // Well below the general road's bound, so that it reports deeper texts.
  static constexpr std::size_t kMaxOpen = 512;

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `"name" :` of an object member; the member's slot, or null.
  // A repeated name keeps its member, whose value the later one replaces; a new
  // name is made in its member from the text read, with no string between.
  Json* Member(Json& object) {
    if (p_ == end_ || *p_ != '"') return nullptr;
    std::string_view key;
    if (!String(key)) return nullptr;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    auto& members = object.get_ref<Json::object_t&>();
    auto at = members.lower_bound(key);
    if (at != members.end() && at->first == key) return &at->second;
    return &members.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
                ->second;
  }

  bool Scalar(Json& out) {
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!String(text)) return false;
        out = text;
        return true;
      }
      case 't':
        return Word("true", out, true);
      case 'f':
        return Word("false", out, false);
      case 'n':
        return Word("null", out, nullptr);
      default:
        return Number(out);
    }
  }

  template <class V>
  bool Word(std::string_view word, Json& out, V value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = value;
    return true;
  }

  // JSON's number grammar exactly; the value as a double.
  bool Number(Json& out) {
    const char* start = p_;
    const auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    // Whole numbers of up to 15 digits (counts, ids, sizes: most numbers) are
    // their digits, which a double holds exactly; the rest take from_chars.
    const bool negative = *start == '-';
    const char* digits = start + (negative ? 1 : 0);
    if (whole && p_ - digits <= 15) {
      std::int64_t n = 0;
      for (const char* d = digits; d < p_; ++d) n = n * 10 + (*d - '0');
      // Whole numbers are read as integers on the general road, so "-0" is a plain zero.
      out = negative && n != 0 ? -static_cast<double>(n) : static_cast<double>(n);
      return true;
    }
    double value = 0;
    auto r = std::from_chars(start, p_, value);
    if (r.ec != std::errc() || r.ptr != p_) return false;  // out of range: the general road decides
    if (whole && value == 0) value = 0;
    out = value;
    return true;
  }

  // A string at p_ (its opening quote): `text` views its bytes in the input when
  // it holds no escape (most keys and texts), else its decoded bytes in
  // scratch_, valid until the next string is read.
  bool String(std::string_view& text) {
    ++p_;
    const char* run = p_;
    bool escaped = false;
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch_.append(run, p_);
          text = scratch_;
        } else {
          text = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        std::size_t n = Utf8SequenceLength(std::string_view(p_, end_ - p_), 0);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, p_);
      if (!Escape(scratch_)) return false;
      run = p_;
    }
  }

  // An escape at p_ (its backslash), appended to `out` as UTF-8.
  bool Escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!Hex4(p_, end_, code)) return false;
    p_ += 4;
    unsigned low = 0;
    if (IsHighSurrogate(code) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && Hex4(p_ + 2, end_, low) &&
        IsLowSurrogate(low)) {
      p_ += 6;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
      code = 0xFFFD;  // a lone surrogate, as the general road reads it
    }
    AppendUtf8(out, code);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;  // the decoded bytes of the last string that held escapes
};

// The reading of ReadJson by nlohmann's parser; `strict` refuses text after the value.
Result<Json> ReadJsonSlow(std::string_view text, bool strict) {
  const std::string_view given = text;
  // Invalid UTF-8 and lone surrogate escapes read as U+FFFD, as the writer writes them.
  std::optional<std::string> fixed = ReplaceInvalidUtf8(text);
  if (HasSurrogateEscape(text)) {
    if (!fixed) fixed.emplace(text);
    ReplaceLoneSurrogateEscapes(*fixed);
  }
  if (fixed) text = *fixed;
  Json root;
  DoubleReader reader(root);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, strict, false);
  if (!ok) {
    if (reader.error().empty()) return Fail("invalid JSON");
    return Fail(reader.error());
  }
  // nlohmann's parser takes a NUL byte for the end of the input, so a value
  // followed by one reads as if the text ended there. A NUL inside a string
  // or before the value fails above, so the first one is after the value.
  if (const std::size_t nul = given.find('\0'); strict && nul != std::string_view::npos) {
    return Fail("invalid JSON: unexpected NUL byte at byte " + std::to_string(nul + 1) + " after the value");
  }
  return root;
}

}  // namespace

Result<Json> ReadJson(std::string_view text) {
  {
    Json root;
    if (FastReader(text).Read(root)) return root;
  }
  return ReadJsonSlow(text, true);
}

Result<Json> ReadFirstJson(std::string_view text) {
  {
    Json root;
    if (FastReader(text).Read(root)) return root;  // the usual body: one value and nothing after it
  }
  return ReadJsonSlow(text, false);
}

}  // namespace quelta::utils
