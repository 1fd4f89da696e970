/*
 * Sorts a request body by its content type and, for the two form encodings, turns it into name and
 * value pairs. BodyKindOf decides from the lower-cased result of MediaType; ReadFormFields asks it
 * first, then splits the body with ReadMultipart or ParseQuery. ReadMultipart takes its boundary,
 * and the name of a part, from Parameter. No state is kept between calls, and the fields returned
 * are copies that do not point into the request.
 */
#include "pkg/httpserver/body_reader.h"

namespace quelta::httpserver {

namespace {

// Gives the value of a "key=value" parameter in a header value's ";"-separated
// list (quotes removed); empty when absent.
std::string Parameter(std::string_view header_value, std::string_view key) {
  size_t pos = header_value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header_value.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view item = TrimBlanks(rest.substr(0, next));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && EqualsIgnoreCase(TrimBlanks(item.substr(0, eq)), key)) {
      std::string_view value = TrimBlanks(item.substr(eq + 1));
      // A lone quote is both front and back, so the size check keeps it as it is and stops size()
      // - 2 from wrapping.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from rest, which starts at pos + 1: in "a;b=1;c=2", pos 1 and next 3 give 5, the
    // index of the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> ReadMultipart(std::string_view content_type,
                                                                       std::string_view body) {
  std::string boundary = Parameter(content_type, "boundary");
  if (boundary.empty()) return Fail("multipart body without boundary");
  const std::string delimiter = "--" + boundary;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return Fail("malformed multipart body");
  // Each round starts with pos on the first dash of a delimiter; text before the first delimiter
  // has been skipped by the find above.
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return fields;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return Fail("malformed multipart body");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    // The CRLF before a delimiter counts as part of it, so a value can hold line breaks of its own
    // without ending there.
    size_t next = body.find("\r\n" + delimiter, pos);
    if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) {
      return Fail("malformed multipart body");
    }
    std::string_view head = body.substr(pos, head_end - pos);
    std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    std::string name;
    bool file = false;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !EqualsIgnoreCase(TrimBlanks(line.substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      std::string_view value = line.substr(colon + 1);
      name = Parameter(value, "name");
      file = value.find("filename") != std::string_view::npos;
    }
    // A part without a name is dropped silently, as is a file part; neither makes the body fail.
    if (!name.empty() && !file) fields.emplace_back(std::move(name), std::string(content));
    pos = next + 2;
  }
}

}  // namespace

std::string MediaType(std::string_view content_type) {
  std::string out(TrimBlanks(content_type.substr(0, content_type.find(';'))));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

BodyKind BodyKindOf(const Request& request) {
  auto header = request.Header("Content-Type");
  if (!header) return BodyKind::Unsupported;
  std::string type = MediaType(*header);
  if (type.ends_with("json")) return BodyKind::Json;
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") return BodyKind::Form;
  if (type == "text/xml" || type == "application/xml") return BodyKind::Xml;
  return BodyKind::Unsupported;
}

Result<std::vector<std::pair<std::string, std::string>>> ReadFormFields(const Request& request) {
  if (BodyKindOf(request) != BodyKind::Form) return Fail(std::string(kUnprocessableEntity));
  // The header is present here: without it BodyKindOf gives Unsupported and the line above has
  // returned.
  std::string_view content_type = *request.Header("Content-Type");
  if (MediaType(content_type) == "multipart/form-data") return ReadMultipart(content_type, request.body);
  return ParseQuery(request.body);
}

}  // namespace quelta::httpserver
