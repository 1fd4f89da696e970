#include "pkg/nodes/x_http/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <optional>

namespace quelta::nodes::x_http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool NamesUtf8(std::string_view charset) {
  std::string name = Lower(charset);
  return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
}

// The value that follows `key` ("charset=") in `text`: up to a quote, white
// space, ";" or ">", without its opening quote.
std::string ValueAfter(std::string_view text, size_t pos) {
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) ++pos;
  size_t end = pos;
  while (end < text.size() && !std::strchr("\"'; \t\r\n>/", text[end])) ++end;
  return std::string(text.substr(pos, end - pos));
}

// The charset parameter of a media type; nullopt when there is none.
std::optional<std::string> CharsetParameter(std::string_view contentType) {
  std::string lower = Lower(contentType);
  for (size_t semi = lower.find(';'); semi != std::string::npos; semi = lower.find(';', semi + 1)) {
    size_t p = lower.find_first_not_of(" \t", semi + 1);
    if (p == std::string::npos || lower.compare(p, 8, "charset=") != 0) continue;
    std::string value = ValueAfter(contentType, p + 8);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// A character set named by an HTML meta element in the first 1024 bytes:
// <meta charset="..."> or <meta http-equiv=... content="...; charset=...">.
std::optional<std::string> MetaCharset(std::string_view body) {
  if (body.substr(0, 1024).find('<') == std::string_view::npos) return std::nullopt;  // no element at all
  std::string head = Lower(body.substr(0, 1024));
  for (size_t meta = head.find("<meta"); meta != std::string::npos; meta = head.find("<meta", meta + 5)) {
    size_t close = head.find('>', meta);
    std::string_view tag = std::string_view(head).substr(meta, close == std::string::npos ? std::string::npos
                                                                                           : close - meta);
    if (size_t at = tag.find("charset="); at != std::string_view::npos) {
      std::string value = ValueAfter(tag, at + 8);
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

// Converts `bytes` from `charset`; nullopt when no converter knows it.
std::optional<std::string> Convert(const std::string& charset, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t done = 0;
  while (inLeft > 0) {
    char* dst = out.data() + done;
    size_t outLeft = out.size() - done;
    size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    done = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      out.resize(std::max(out.size(), done + 3));
      out.replace(done, 3, "\xEF\xBF\xBD");
      done += 3;
      ++in;
      --inLeft;
    } else {
      break;  // EINVAL: an incomplete sequence at the end (a cut body)
    }
  }
  iconv_close(cd);
  out.resize(done);
  return out;
}

}  // namespace

std::string ToUtf8(std::string_view contentType, std::string body) {
  const bool textual = contentType.find("html") != std::string_view::npos ||
                       contentType.find("json") != std::string_view::npos ||
                       contentType.find("text") != std::string_view::npos;
  if (!textual || body.empty()) return body;
  std::optional<std::string> charset = CharsetParameter(contentType);
  size_t skip = 0;  // a byte-order mark is not part of the text
  if (!charset) {
    if (body.starts_with("\xFF\xFE")) {
      charset = "UTF-16LE";
      skip = 2;
    } else if (body.starts_with("\xFE\xFF")) {
      charset = "UTF-16BE";
      skip = 2;
    } else if (!body.starts_with("\xEF\xBB\xBF")) {
      charset = MetaCharset(body);
    }
  }
  if (!charset || NamesUtf8(*charset)) return body;
  std::optional<std::string> converted = Convert(*charset, std::string_view(body).substr(skip));
  return converted ? std::move(*converted) : std::move(body);
}

}  // namespace quelta::nodes::x_http
