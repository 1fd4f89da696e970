/*
 * Turns the raw text of a request into values a handler can use. Header lookups ignore case and
 * return views into the stored text, while query lookups decode into new strings. ParseQuery and
 * Request::Query share one item splitter, which cuts at "&" and "=" before anything is decoded, so
 * an escaped "%26" or "%3D" stays part of its name or value. Nothing is cached: each call walks
 * the headers or the query again.
 */
#include "pkg/httpserver/request.h"

namespace quelta::httpserver {

// Matches the exact upper-case text, so "get" gives Other.
Method MethodFromName(std::string_view name) {
  if (name == "GET") return Method::Get;
  if (name == "POST") return Method::Post;
  if (name == "HEAD") return Method::Head;
  if (name == "PUT") return Method::Put;
  if (name == "PATCH") return Method::Patch;
  if (name == "DELETE") return Method::Delete;
  if (name == "OPTIONS") return Method::Options;
  return Method::Other;
}

static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  // Text of blanks only ends here, so the second search below is sure to find a character.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%4a" the digits are 4 and 10, giving 4 * 16 + 10 = 74, the letter "J".
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits so that the output is not decoded again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls visit(name, value) with the raw text of each non-empty "&"-separated item.
template <class Visit>
static void ForEachQueryItem(std::string_view raw, Visit visit) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the same text would be visited forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (!visit(name, value)) return;
  }
}

// Decodes a query part; a malformed escape keeps the text as sent rather than losing the item.
static std::string DecodeQueryPart(std::string_view part) {
  if (auto decoded = PercentDecode(part, true)) return std::move(*decoded);
  return std::string(part);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachQueryItem(raw, [&](std::string_view name, std::string_view value) {
    out.emplace_back(DecodeQueryPart(name), DecodeQueryPart(value));
    return true;
  });
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::optional<std::string> found;
  ForEachQueryItem(query, [&](std::string_view n, std::string_view value) {
    // Compares decoded names, and returning true moves on to the next item. The first match stops
    // the walk, so "a=1&a=2" gives "1" here but "2" from QueryMap.
    if (DecodeQueryPart(n) != name) return true;
    found = DecodeQueryPart(value);
    return false;
  });
  return found;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter has been handled, so it applies to the next character. A "-" starts a
    // new word, anything else continues one.
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Request::HeaderMap() const {
  std::map<std::string, std::vector<std::string>> out;
  // Names that differ only in case share one key, and appending keeps their values in arrival
  // order.
  for (const HeaderField& h : headers) out[CanonicalHeaderName(h.name)].emplace_back(h.value);
  return out;
}

std::map<std::string, std::string> Request::QueryMap() const {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : ParseQuery(query)) out[std::move(name)] = std::move(value);
  return out;
}

}  // namespace quelta::httpserver
