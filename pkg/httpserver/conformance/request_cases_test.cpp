// The inbound HTTP/1.1 parser against public request cases (the markdown files of
// shared/conformance/http/request, in their own format: each case a raw input and
// the events a reference parser logs for it). Each case's input is written to a
// real listener whose one route answers every request with what it received;
// the answers are compared with the messages the log accepts and with where it
// refuses. Cases we answer differently on purpose are listed with their reason;
// any other difference fails. Skipped when the folder is absent.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/httpserver/app.h"
#include "pkg/httpserver/test_client.h"
#include "pkg/utils/conformance/conformance_data.h"

namespace quelta::httpserver {
namespace {

namespace fs = std::filesystem;

// ---- The case files ----

struct Message {
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t begin = 0;  // offset of the message in the input
};

// How the log ends after its completed messages.
enum class Tail {
  Waiting,   // the input ended inside a message (or after the last one): nothing more to answer
  Refused,   // the parser refused the input
  Switched,  // the parser handed the connection over (CONNECT, Upgrade, PRI)
};

struct Case {
  std::string name;  // "file.md: heading / subheading"
  std::string type;  // "request", "request-finish", "request-lenient-headers", ...
  std::string input;
  std::vector<Message> messages;  // the ones the log completes
  Tail tail = Tail::Waiting;
  bool has_begun_tail = false;  // a message began after the last completed one, at tail_begin
  size_t tail_begin = 0;
};

// Appends the character U+0000..U+00FF as the case files' runner does: in UTF-8.
void AppendCharacter(std::string& out, int code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Decodes the escapes of an input line: \r \n \t \f \xHH and \NNN (octal).
std::string Unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c != '\\' || i + 1 == line.size()) {
      out += c;
      continue;
    }
    char e = line[++i];
    if (e == 'r') out += '\r';
    else if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'f') out += '\f';
    else if (e == 'x' && i + 2 < line.size()) {
      AppendCharacter(out, std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (e >= '0' && e <= '7') {
      int value = 0, digits = 0;
      while (digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7') {
        value = value * 8 + (line[i++] - '0');
        ++digits;
      }
      --i;
      AppendCharacter(out, value);
    } else {
      out += c;  // not an escape of the format: kept as written
      out += e;
    }
  }
  return out;
}

// The input of an "http" block: lines joined by CRLF, none after the last; a line
// ending in "\" joins the next one directly.
std::string InputOf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool joined = line.ends_with('\\');
    if (joined) line.remove_suffix(1);
    out += Unescape(line);
    if (!joined && i + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

// A number after `key` ("off=", "len=") in a log line; none when absent.
std::optional<size_t> NumberAfter(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  size_t end = at;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == at) return std::nullopt;
  return std::stoul(std::string(line.substr(at, end - at)));
}

// Reads the messages the log completes and how it ends. Spans are taken from the
// input by their offsets, so no text of the log needs decoding.
void ReadLog(Case& c, const std::vector<std::string>& log) {
  std::optional<Message> current;
  std::string last_span;
  for (const std::string& line : log) {
    auto off = NumberAfter(line, "off=");
    if (line.find("message begin") != std::string::npos) {
      current = Message{};
      current->begin = off.value_or(0);
      c.has_begun_tail = true;
      c.tail_begin = current->begin;
      last_span.clear();
    } else if (line.find("message complete") != std::string::npos && current) {
      c.messages.push_back(std::move(*current));
      current.reset();
      c.has_begun_tail = false;
    } else if (size_t span = line.find("span["); span != std::string::npos && current && off) {
      std::string kind = line.substr(span + 5, line.find(']', span) - span - 5);
      std::string text = c.input.substr(*off, NumberAfter(line, "len=").value_or(0));
      if (kind == "method") current->method += text;
      else if (kind == "url") current->url += text;
      else if (kind == "body") current->body += text;
      else if (kind == "header_field") {
        if (last_span != "header_field") current->headers.emplace_back();
        current->headers.back().first += text;
      } else if (kind == "header_value") {
        if (current->headers.empty()) current->headers.emplace_back();
        current->headers.back().second += text;
      }
      last_span = kind;
    } else if (line.find("error code=") != std::string::npos) {
      auto code = NumberAfter(line, "code=").value_or(0);
      if (code == 21) continue;  // a pause the test itself asked for
      c.tail = (code == 22 || code == 23) ? Tail::Switched : Tail::Refused;
      return;
    }
  }
}

std::vector<Case> ReadCases(const fs::path& file) {
  std::vector<Case> cases;
  std::ifstream in(file);
  std::string line, heading2, heading3, meta;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      heading2 = line.substr(3);
      heading3.clear();
    } else if (line.starts_with("### ")) {
      heading3 = line.substr(4);
    } else if (line.starts_with("<!-- meta=")) {
      meta = line;
    } else if (line == "```http") {
      Case c;
      c.name = file.filename().string() + ": " + heading2 + (heading3.empty() ? "" : " / " + heading3);
      size_t type = meta.find("\"type\"");
      size_t open = meta.find('"', meta.find(':', type) + 1);
      c.type = meta.substr(open + 1, meta.find('"', open + 1) - open - 1);
      std::vector<std::string> lines;
      while (std::getline(in, line) && line != "```") lines.push_back(line);
      c.input = InputOf(lines);
      std::vector<std::string> log;
      while (std::getline(in, line) && line != "```log") {
      }
      while (std::getline(in, line) && line != "```") log.push_back(line);
      ReadLog(c, log);
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// ---- Our side ----

// What the listener answered: the status of each answer and, for the echo
// route's answers, the request it received.
struct Seen {
  int status = 0;
  std::optional<Message> request;
};

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Each part of the request on a line of its own, hex-encoded: method, target,
// body, then name and value of every header.
std::string EchoOf(const Request& r) {
  std::string out = Hex(r.method) + " " + Hex(r.target) + " " + Hex(r.body);
  for (const HeaderField& h : r.headers) out += " " + Hex(h.name) + " " + Hex(h.value);
  return out;
}

Message MessageOfEcho(const std::string& echo) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= echo.size();) {
    size_t blank = std::min(echo.find(' ', at), echo.size());
    parts.push_back(FromHex(std::string_view(echo).substr(at, blank - at)));
    at = blank + 1;
  }
  while (parts.size() < 3) parts.emplace_back();
  Message m{parts[0], parts[1], {}, parts[2]};
  for (size_t i = 3; i + 1 < parts.size(); i += 2) m.headers.emplace_back(parts[i], parts[i + 1]);
  return m;
}

// Writes the input, closes the sending side, and reads answers until the server
// closes the connection.
std::vector<Seen> Exchange(uint16_t port, const std::string& input) {
  testing::Client client(port);
  timeval limit{5, 0};
  setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::system::error_code ec;
  boost::asio::write(client.socket(), boost::asio::buffer(input), ec);
  client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  std::vector<Seen> seen;
  while (true) {
    try {
      testing::Answer answer = client.Read();
      if (answer.status < 200) continue;  // 100 Continue
      Seen s{answer.status, std::nullopt};
      if (auto echo = answer.Header("X-Echo")) s.request = MessageOfEcho(*echo);
      seen.push_back(std::move(s));
    } catch (const std::exception&) {
      return seen;
    }
  }
}

std::string Trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool IsHost(const std::pair<std::string, std::string>& h) { return EqualsIgnoreCase(h.first, "Host"); }

// Gives what differs between the message the log completed and the one we received
// (our Host header, added by the test, left out); empty when they agree.
std::string Difference(const Message& want, const Message& got, bool host_added) {
  if (want.method != got.method) return "method " + got.method;
  if (want.url != got.url) return "target " + got.url;
  if (want.body != got.body) return "body \"" + got.body + "\"";
  std::vector<std::pair<std::string, std::string>> wanted, received;
  for (const auto& [n, v] : want.headers) wanted.emplace_back(n, Trim(v));
  for (const auto& h : got.headers) {
    if (!(host_added && IsHost(h))) received.push_back(h);
  }
  if (wanted != received) {
    std::string text = "headers";
    for (const auto& [n, v] : received) text += " [" + n + ": " + v + "]";
    return text;
  }
  return {};
}

// True when the head that begins at `begin` has a Host line of its own.
bool HasHostLine(std::string_view input, size_t begin) {
  for (size_t at = input.find('\n', begin); at != std::string_view::npos; at = input.find('\n', at + 1)) {
    std::string_view line = input.substr(at + 1, 5);
    if (line.starts_with("\r\n") || line.starts_with("\n")) return false;  // the head's end
    if (EqualsIgnoreCase(line, "Host:")) return true;
  }
  return false;
}

// The input with a Host header after the request line of every message that has
// none (the case files leave it out; a request without one is refused).
std::string WithHost(const Case& c) {
  std::vector<size_t> begins;
  for (const Message& m : c.messages) begins.push_back(m.begin);
  if (c.has_begun_tail) begins.push_back(c.tail_begin);
  std::string out = c.input;
  for (auto it = begins.rbegin(); it != begins.rend(); ++it) {
    size_t eol = out.find('\n', *it);
    if (eol != std::string::npos && !HasHostLine(c.input, *it)) out.insert(eol + 1, "Host: h\r\n");
  }
  return out;
}

// ---- Verdicts ----

// What we do differently on purpose, besides the two rules below: the case, and why.
struct ByDesign {
  const char* name;
  const char* reason;
};

constexpr const char* kNoLenientModes =
    "accepted by a lenient mode of the reference only (its strict mode refuses it): we have no lenient modes";
constexpr const char* kNoProtocolSwitch =
    "no protocol switch: CONNECT and Upgrade requests are answered as plain ones, and what follows is read as HTTP";
constexpr const char* kClosedAfterAnswer =
    "bytes after a request that closes the connection are not read: the connection closes after its answer";
constexpr const char* kAnyMethod = "any token is a method: the router answers the methods it does not serve";
constexpr const char* kHttpOnly = "only HTTP/1.0 and HTTP/1.1 are served (no RTSP, ICE or HTTP/0.9)";

const ByDesign kByDesign[] = {
    {"connection.md: `keep-alive` / No restart when keep-alive is off (1.0)", kClosedAfterAnswer},
    {"connection.md: `close` / CRLF between requests, explicit `close`", kClosedAfterAnswer},
    {"connection.md: `close` / CRLF between requests, explicit `close` followed by tab", kClosedAfterAnswer},
    {"content-length.md: Content-Length reset when no body is received",
     "an option of the reference's interface (skip the body) with no counterpart here"},
    {"invalid.md:  / Invalid method", kAnyMethod},
    {"invalid.md:  / HTTP protocol and ANNOUNCE method", kAnyMethod},
    {"method.md:  / CONNECT with body", kNoProtocolSwitch},
    {"method.md:  / SOURCE request with ICE", kHttpOnly},
    {"method.md:  / OPTIONS request with RTSP", kHttpOnly},
    {"method.md:  / ANNOUNCE request with RTSP", kHttpOnly},
    {"sample.md: No HTTP version", kHttpOnly},
    {"transfer-encoding.md: `chunked` / Unbalanced chunk extensions quoting",
     "a chunk extension's open quote is read on to the closing one, then refused (or at the input limit): never "
     "accepted, but not refused at the line end"},
};

bool IsRefusal(const Seen& s) { return s.status >= 400 && s.status <= 499; }

// True when our first answer that is no echo refuses a message the log accepts
// (completely, or as far as the input goes).
bool RefusedWhatLogAccepts(const Case& c, const std::vector<Seen>& seen) {
  size_t first = 0;
  while (first < seen.size() && seen[first].request) ++first;
  return first < seen.size() && IsRefusal(seen[first]) && (first < c.messages.size() || c.tail == Tail::Waiting);
}

// Gives why our answers differ from the log's verdict; empty when they agree.
// The reference refuses a bad field as soon as it has read it, we once the head
// is complete: an input that ends inside the head is closed unanswered, so it is
// sent again with the head's end added (`completed` gives the answers to that),
// and `refused_at_head_end` tells that it was refused then.
std::string Disagreement(const Case& c, const std::vector<Seen>& seen,
                         const std::function<std::vector<Seen>()>& completed, bool& refused_at_head_end) {
  for (size_t i = 0; i < c.messages.size(); ++i) {
    if (i >= seen.size()) return "message " + std::to_string(i + 1) + " not answered";
    if (!seen[i].request) return "message " + std::to_string(i + 1) + " answered " + std::to_string(seen[i].status);
    const auto& headers = c.messages[i].headers;
    std::string diff = Difference(c.messages[i], *seen[i].request, std::none_of(headers.begin(), headers.end(), IsHost));
    if (!diff.empty()) return "message " + std::to_string(i + 1) + ": " + diff;
  }
  size_t after = c.messages.size();
  switch (c.tail) {
    case Tail::Waiting:
      if (seen.size() > after) {
        return "answered " + std::to_string(seen[after].status) + " after the completed messages";
      }
      return {};
    case Tail::Refused:
      if (seen.size() <= after) {
        auto again = completed();
        if (again.size() != after + 1 || !IsRefusal(again[after])) return "not refused (no answer)";
        refused_at_head_end = true;
        return {};
      }
      if (!IsRefusal(seen[after])) {
        return "not refused (" + std::to_string(seen[after].status) + ")";
      }
      if (seen.size() > after + 1) return "answered again after the refusal";
      return {};
    case Tail::Switched:
      return {};  // the rest is no HTTP for the log; not compared
  }
  return {};
}


TEST(HttpRequestConformance, CasesAgreeOrDifferByDesign) {
  const fs::path dir = conformance::DataDir() / "http" / "request";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no conformance data at " << dir.string() << ": skipped";

  App app(AppOptions{.io_threads = 1, .workers = 2, .core_workers = 2});
  app.routes().Prefix(
      "",
      [](Context& c) {
        c.response.status = 200;
        c.response.AddHeader("X-Echo", EchoOf(c.request));
      },
      Run::Inline);
  ASSERT_TRUE(app.Listen("127.0.0.1:0").has_value());

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, std::string> by_design;
  for (const ByDesign& d : kByDesign) by_design[d.name] = d.reason;

  int total = 0, agreed = 0, refused_at_head_end = 0, missing_host_refused = 0, missing_host_checked = 0;
  std::map<std::string, int> by_reason;
  std::set<std::string> names;
  for (const fs::path& file : files) {
    for (const Case& c : ReadCases(file)) {
      ++total;
      std::string name = c.name;
      for (int n = 2; !names.insert(name).second; ++n) name = c.name + " #" + std::to_string(n);
      auto seen = Exchange(app.port(), WithHost(c));
      bool late = false;
      std::string why = Disagreement(
          c, seen, [&] { return Exchange(app.port(), WithHost(c) + "\r\n\r\n"); }, late);
      refused_at_head_end += late;
      auto listed = by_design.find(name);
      std::string reason;  // of a difference by design
      if (why.empty() && c.tail == Tail::Switched) {
        reason = kNoProtocolSwitch;
      } else if (!why.empty() && c.type.starts_with("request-lenient") && RefusedWhatLogAccepts(c, seen)) {
        reason = kNoLenientModes;
      } else if (!why.empty() && listed != by_design.end()) {
        reason = listed->second;
      }
      if (!why.empty() && reason.empty()) {
        ADD_FAILURE() << name << " (" << c.type << "): " << why;
      } else if (why.empty() && listed != by_design.end()) {
        ADD_FAILURE() << name << ": agrees now; drop it from the by-design list";
      }
      if (reason.empty()) {
        agreed += why.empty();
      } else {
        ++by_reason[reason];
      }
      // As written, with no Host: an HTTP/1.1 request the log accepts is refused.
      if (!c.messages.empty() && !HasHostLine(c.input, c.messages[0].begin) &&
          c.input.substr(c.messages[0].begin, c.input.find('\n', c.messages[0].begin) - c.messages[0].begin)
              .ends_with("HTTP/1.1\r")) {
        ++missing_host_checked;
        auto seen = Exchange(app.port(), c.input);
        if (!seen.empty() && seen[0].status == 400) {
          ++missing_host_refused;
        } else {
          ADD_FAILURE() << name << ": served without Host";
        }
      }
    }
  }
  for (const auto& [name, reason] : by_design) {
    EXPECT_TRUE(names.contains(name)) << name << ": listed as by design but no such case";
  }
  int differing = 0;
  for (const auto& [reason, count] : by_reason) differing += count;
  std::cout << "HTTP request cases: " << total << ", agreed " << agreed << " (" << refused_at_head_end
            << " refused once the head is complete), differ by design " << differing << "\n";
  for (const auto& [reason, count] : by_reason) std::cout << "  " << count << "  " << reason << "\n";
  std::cout << "without Host: " << missing_host_refused << " of " << missing_host_checked << " refused\n";
}

}  // namespace
}  // namespace quelta::httpserver
