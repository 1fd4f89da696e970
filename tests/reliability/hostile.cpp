// Hostile input: a table of malformed, oversized and slow HTTP requests sent raw, and
// scripts that loop, allocate or recurse without end; each row with the answer it
// must get, and the server still serving afterwards.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/reliability/reliability.h"

namespace quelta::reliability {
namespace {

using namespace std::chrono_literals;

// Each header line in `headers` brings its own CRLF, and the CRLF added after them closes the
// header block. No Content-Length is filled in, so a row can leave it out, repeat it or give one
// that contradicts the body.
std::string Post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

// The elements are opened and never closed, and the outer names carry a quote character. The body
// is 4 + 100000 * 3 + 5 = 300009 bytes, far smaller than the 5 MiB bodies, so it is the depth and
// the names that strain the parser, not the size.
std::string DeepXml() {
  std::string body = "<a'>";
  for (int i = 0; i < 100000; ++i) body += "<b>";
  return body + "<c'>x";
}

// Sends whole chunks of 65536 bytes, so `size` is rounded up to a multiple of that. 5 MiB gives
// exactly 80 chunks, each headed "10000" in hex, and a size of 0 gives only the closing chunk.
std::string Chunked(size_t size) {
  std::string body;
  std::string chunk(65536, 'x');
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", chunk.size());
  for (size_t sent = 0; sent < size; sent += chunk.size()) body += head + chunk + "\r\n";
  return body + "0\r\n\r\n";
}

struct BadRequest {
  std::string item;
  bool admin;  // sent to the admin listener (else the inbound one)
  // Written in order on one connection by RawExchange. Each row of the table has a single piece,
  // so its request goes out without pauses.
  std::vector<std::string> pieces;
  // Any of these statuses holds. The log-in answers an unreadable body 401, as it
  // answers any failed log-in.
  std::vector<int> expected;
};

// Relies on the hostile-plain webhook, which BadInput registers and HostileScripts does not, so
// BadInput has to run first on the same target.
bool Alive(const Target& t) { return t.Inbound("POST", "/w/hostile-plain").status == 200; }

}  // namespace

void BadInput(const Target& t, Summary& summary) {
  // Registered before the table is run, because most rows aim at this webhook and the check after
  // each row calls it.
  t.Webhook("hostile-plain", TaskFlow("hostile-plain", Json::array({JsNode("js", "$out = {ok: true};")})));
  const std::string json = "Content-Type: application/json\r\n";
  const std::string xml = "Content-Type: application/xml\r\n";
  std::string deep_xml = DeepXml();
  // Opening and closing brackets balance, so this is well-formed JSON of 200000 bytes whose only
  // oddity is its nesting.
  std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
  std::string big(5u << 20, 'x');
  // Strings that hold a NUL are built with an explicit length, since a plain literal would be cut
  // at the NUL. That length must be kept in step with the text: "X-A: a", NUL, "b" and CRLF make
  // 10 bytes, and the two objects of 7 bytes around a NUL make the 15 that the Content-Length also
  // states. The rows expecting 200 guard the other side: odd input that must still be accepted.
  std::vector<BadRequest> table = {
      {"garbage request line", false, {"HELLO THERE\r\n\r\n"}, {400}},
      {"Content-Length not a number", false, {Post("/w/hostile-plain", "Content-Length: abc\r\n", "")}, {400}},
      {"two different Content-Lengths", false,
       {Post("/w/hostile-plain", "Content-Length: 2\r\nContent-Length: 3\r\n", "abc")}, {400}},
      {"NUL byte in a header", false, {Post("/w/hostile-plain", std::string("X-A: a\0b\r\n", 10), "")}, {400}},
      {"header block of 64 KiB", false, {Post("/w/hostile-plain", "X-Big: " + std::string(65536, 'h') + "\r\n", "")},
       {431}},
      {"request target of 1 MiB", false, {"GET /w/" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n"},
       {431, 414}},
      {"body of 5 MiB by length", false,
       {Post("/w/hostile-plain", json + "Content-Length: " + std::to_string(big.size()) + "\r\n", big)}, {413}},
      {"body of 5 MiB chunked", false,
       {Post("/w/hostile-plain", json + "Transfer-Encoding: chunked\r\n", Chunked(5u << 20))}, {413}},
      {"bad chunk size", false, {Post("/w/hostile-plain", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n")},
       {400}},
      {"chunked and Content-Length", false,
       {Post("/w/hostile-plain", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\nabc\r\n0\r\n\r\n")},
       {400}},
      {"xchunked and Content-Length", false,
       {Post("/w/hostile-plain", "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "abc")}, {400}},
      {"chunked not the last coding", false,
       {Post("/w/hostile-plain", "Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n")}, {400}},
      {"request without Host", false, {"GET /w/hostile-plain HTTP/1.1\r\n\r\n"}, {400}},
      {"two Host headers", false, {"GET /w/hostile-plain HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}, {400}},
      {"malformed Host", false, {"GET /w/hostile-plain HTTP/1.1\r\nHost: a b\r\n\r\n"}, {400}},
      {"folded header line after chunked", false,
       {Post("/w/hostile-plain", "Transfer-Encoding: chunked\r\n  abc\r\n", "3\r\nabc\r\n0\r\n\r\n")}, {400}},
      {"bytes outside ASCII in the target", false, {"GET /w/hostile-pl\xc3\xa4in HTTP/1.1\r\nHost: a\r\n\r\n"}, {400}},
      {"empty line before the request line", false, {"\r\n" + Post("/w/hostile-plain", "Content-Length: 0\r\n", "")},
       {200}},
      {"chunk extension of 8 MiB", false,
       {Post("/w/hostile-plain", "Transfer-Encoding: chunked\r\n", "3;x=" + std::string(8u << 20, 'e') + "\r\nabc\r\n0\r\n\r\n")},
       {400, 413}},
      {"deep XML with quoted names to log-in", true,
       {Post("/api/public/authenticate", xml + "Content-Length: " + std::to_string(deep_xml.size()) + "\r\n", deep_xml)},
       {400, 401}},
      {"JSON body with a NUL after the value", false,
       {Post("/w/hostile-plain", json + "Content-Length: 4\r\n", std::string("123\0", 4))}, {400}},
      {"JSON body of two values split by a NUL", false,
       {Post("/w/hostile-plain", json + "Content-Length: 15\r\n", std::string("{\"a\":1}\0{\"b\":2}", 15))}, {400}},
      {"JSON body with a lone surrogate escape", false,
       {Post("/w/hostile-plain", json + "Content-Length: 14\r\n", R"({"a":"\ud83d"})")}, {200}},
      {"deep JSON to log-in", true,
       {Post("/api/public/authenticate", json + "Content-Length: " + std::to_string(deep_json.size()) + "\r\n", deep_json)},
       {400, 401}},
  };
  for (const BadRequest& row : table) {
    // Memory is read before and after the exchange for the printed figure only; growth does not
    // decide whether the row held.
    double rss_before = t.RssMiB();
    // With the default wait, a connection that the server leaves open is read until 10 s pass
    // without data, so such a row takes at least that long.
    RawAnswer a = RawExchange(row.admin ? t.AdminPort() : t.InboundPort(), row.pieces);
    double grown = t.RssMiB() - rss_before;
    // A connection without an answer has status 0, which is in no row's list, so silence or a bare
    // close counts as a failure.
    bool held = std::find(row.expected.begin(), row.expected.end(), a.status) != row.expected.end();
    // Asked after each row, so that a crash shows up first on the row that caused it. The rows
    // after it then fail as well.
    bool alive = Alive(t);
    std::string expected;
    for (int s : row.expected) expected += (expected.empty() ? "" : " or ") + std::to_string(s);
    char figures[160];
    std::snprintf(figures, sizeof figures, "%s%s, RSS %+.1f MiB%s", a.status ? std::to_string(a.status).c_str() : "no answer",
                  a.closed ? ", closed" : "", grown, alive ? "" : ", SERVER DOWN");
    summary.Add({"bad input", row.item, figures, expected, held && alive});
  }

  // Log-in guessing: one user name from one address is locked after five failures,
  // and the lock says how long it lasts.
  Json guess = {{"username", "guessed-user"}, {"password", "guess"}};
  std::string statuses, retry_after;
  // The sixth try is the first one expected to meet the lock, so the statuses must read five times
  // 401 and then 429.
  for (int i = 0; i < 6; ++i) {
    HttpResponse r = t.Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}}, guess.dump());
    statuses += (statuses.empty() ? "" : " ") + std::to_string(r.status);
    // Overwritten on each try, so the row compares the header of the last answer, or "none" if it
    // had no such header.
    retry_after = r.Header("Retry-After").value_or("none");
  }
  summary.Add({"bad input", "6 wrong passwords for one user from one address", statuses + ", Retry-After " + retry_after,
               "401 401 401 401 401 429, Retry-After 60", statuses == "401 401 401 401 401 429" && retry_after == "60"});

  // Slow clients: 200 connections sending a header a byte at a time do not keep a
  // plain call from being answered promptly.
  std::vector<std::thread> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back([&] {
      // The text stops inside the X-Slow value, with no blank line, so the request never becomes
      // complete. It is 89 bytes long, which at 100 ms a byte keeps each connection busy for about
      // 9 s.
      std::string head = "POST /w/hostile-plain HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(40, 's');
      std::vector<std::string> bytes;
      for (char c : head) bytes.emplace_back(1, c);
      // The short last wait ends the thread soon after its final byte; the default would hold it
      // for up to 10 s more.
      RawExchange(t.InboundPort(), bytes, 100ms, 100ms);
    });
  }
  // Gives the slow connections time to open and get about ten bytes in. Roughly 8 s of sending
  // remain, and the timed calls have to fall within them to be measured under load.
  std::this_thread::sleep_for(1s);
  std::vector<double> millis;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (t.Inbound("POST", "/w/hostile-plain").status == 200) ++ok;
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (auto& th : slow) th.join();
  // The 100th percentile is the slowest call, so a single late answer fails the row.
  double worst = Percentile(millis, 100);
  summary.Add({"bad input", "200 slow clients (a byte per 100 ms) + 20 calls",
               std::to_string(ok) + "/20 answered 200, slowest " + std::to_string(static_cast<int>(worst)) + " ms",
               "20/20 within 1000 ms", ok == 20 && worst < 1000});

  // Pipelining: a hundred requests in one write get a hundred answers in order.
  std::string pipelined;
  // The explicit length of 0 makes each request end at its blank line, so the next one starts at
  // the very next byte.
  for (int i = 0; i < 100; ++i) pipelined += Post("/w/hostile-plain", "Content-Length: 0\r\n", "");
  RawAnswer p = RawExchange(t.InboundPort(), {pipelined});
  summary.Add({"bad input", "100 pipelined requests in one write", std::to_string(p.answers) + " answers",
               "100 answers", p.answers == 100});
}

void HostileScripts(const Target& t, Summary& summary) {
  struct Script {
    std::string key, code, expected;
  };
  // The server's resident memory before the round and its peak during it, for
  // the row that says how much of it came back afterwards.
  const double rss_start = t.RssMiB();
  // A plain double written by the sampler thread, so it may be read only after that thread has
  // been joined.
  double rss_round_peak = rss_start;
  std::atomic<bool> round_done{false};
  std::thread round_sampler([&] {
    while (!round_done) {
      rss_round_peak = std::max(rss_round_peak, t.RssMiB());
      std::this_thread::sleep_for(50ms);
    }
  });
  // Any status counts as an answer for these scripts, an error included, because the point is that
  // the call ends. Only huge-string is held to a particular error text and a memory bound; its
  // string is 200 * 1024 * 1024 = 209715200 characters.
  std::vector<Script> scripts = {
      {"endless-loop", "for (;;) {}", "answered, within 3 s"},
      {"promise", "(async () => { await null; $out = {v: await Promise.all([1, 2])}; })();", "answered, within 3 s"},
      {"endless-promise-loop", "(function loop() { Promise.resolve().then(loop); })();", "answered, within 3 s"},
      {"huge-string", "$out = {s: 'x'.repeat(200 * 1024 * 1024)};", "answered out of memory, RSS peak < +512 MiB"},
      {"deep-recursion", "function f(n) { return f(n + 1) + 1; } $out = {v: f(0)};", "answered, within 3 s"},
      {"huge-array", "const a = []; for (;;) a.push({i: a.length, s: 'abcdefgh'});", "answered, within 3 s"},
  };
  // All webhooks are created before the first script is called, so setting them up is not part of
  // any call's time or memory figures.
  for (const Script& s : scripts) t.Webhook("hostile-" + s.key, TaskFlow("hostile-" + s.key, Json::array({JsNode("js", s.code)})));
  // Calls the script's webhook `calls` times at once; the answers, the seconds of the
  // slowest and the peak growth of the server's RSS meanwhile.
  struct Calls {
    std::vector<HttpResponse> answers;
    double seconds = 0, rss_peak = 0;
  };
  // Runs a sampler thread beside the callers and returns only when all of them have ended, so the
  // references they capture stay valid.
  auto call = [&t](const std::string& key, int calls) {
    Calls c;
    // Sized before the threads start: each caller writes only its own slot, so no lock is needed
    // and the vector never reallocates under them.
    c.answers.resize(calls);
    double rss_before = t.RssMiB(), rss_peak = rss_before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        rss_peak = std::max(rss_peak, t.RssMiB());
        std::this_thread::sleep_for(20ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    // `i` is captured by value because the loop changes it while earlier threads may still be
    // using theirs.
    for (int i = 0; i < calls; ++i) callers.emplace_back([&, i] { c.answers[i] = t.Inbound("POST", "/w/hostile-" + key); });
    for (auto& th : callers) th.join();
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sampler has to be stopped and joined before `rss_peak` is read, or the read would race
    // with its writes.
    done = true;
    sampler.join();
    // Growth over the level before the calls, not an absolute size: 300 MiB before and 420 at peak
    // gives 120.
    c.rss_peak = rss_peak - rss_before;
    return c;
  };
  for (const Script& s : scripts) {
    Calls c = call(s.key, 1);
    const HttpResponse& r = c.answers[0];
    bool alive = Alive(t);
    // huge-string is judged by its refusal and its memory, without a time limit; the other scripts
    // are judged by time alone. Both also need an answer and a server that still serves.
    bool held = r.status != 0 && alive &&
                (s.key == "huge-string" ? c.rss_peak < 512 && r.body.find("[codeError]") != std::string::npos &&
                                              r.body.find("out of memory") != std::string::npos
                                        : c.seconds < 3);
    char figures[160];
    std::snprintf(figures, sizeof figures, "%ld in %.2f s, RSS peak %+.0f MiB%s", r.status, c.seconds, c.rss_peak,
                  alive ? "" : ", SERVER DOWN");
    summary.Add({"scripts", s.key, figures, s.expected, held});
  }

  // Four huge results at once do not add up: each is refused before its copy is made.
  Calls huge = call("huge-string", 4);
  int refused = 0;
  for (const HttpResponse& r : huge.answers) refused += r.body.find("out of memory") != std::string::npos;
  bool alive = Alive(t);
  char figures[160];
  std::snprintf(figures, sizeof figures, "%d/4 answered out of memory in %.2f s, RSS peak %+.0f MiB%s", refused,
                huge.seconds, huge.rss_peak, alive ? "" : ", SERVER DOWN");
  summary.Add({"scripts", "huge-string, 4 at once", figures, "4/4 out of memory, RSS peak < +512 MiB",
               refused == 4 && huge.rss_peak < 512 && alive});

  // Sixteen scripts that allocate without end at once each end on their own limit.
  Calls arrays = call("huge-array", 16);
  int answered = 0;
  // Counts answers of any status. The memory peak is printed but not judged here.
  for (const HttpResponse& r : arrays.answers) answered += r.status != 0;
  alive = Alive(t);
  std::snprintf(figures, sizeof figures, "%d/16 answered in %.2f s, RSS peak %+.0f MiB%s", answered, arrays.seconds,
                arrays.rss_peak, alive ? "" : ", SERVER DOWN");
  summary.Add({"scripts", "huge-array, 16 at once", figures, "16/16 answered", answered == 16 && alive});

  // A flood of endless loops on one flow leaves room for the others.
  std::vector<std::thread> flood;
  for (int i = 0; i < 80; ++i) flood.emplace_back([&] { (void)t.Inbound("POST", "/w/hostile-endless-loop"); });
  // Lets the flood reach the server before the first timed call; otherwise the early samples would
  // measure an idle server.
  std::this_thread::sleep_for(200ms);
  std::vector<double> millis;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    (void)t.Inbound("POST", "/w/hostile-plain");
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (auto& th : flood) th.join();
  // With 20 samples the 99th percentile rests on the slowest call or two, so one stall is enough
  // to fail the row.
  double p99 = Percentile(millis, 99);
  summary.Add({"scripts", "80 endless loops at once: another webhook",
               "p99 " + std::to_string(static_cast<int>(p99)) + " ms", "p99 <= 100 ms", p99 <= 100});

  // The memory of the round goes back: after a minute of plain traffic the
  // server is within 50 MiB of where it started.
  round_done = true;
  round_sampler.join();
  auto quiet_end = std::chrono::steady_clock::now() + 60s;
  // The pause between calls keeps this to at most about 600 calls in the minute.
  while (std::chrono::steady_clock::now() < quiet_end) {
    (void)t.Inbound("POST", "/w/hostile-plain");
    std::this_thread::sleep_for(100ms);
  }
  const double rss_after = t.RssMiB();
  std::snprintf(figures, sizeof figures, "RSS %.0f MiB before, %.0f at peak, %.0f a minute after", rss_start,
                rss_round_peak, rss_after);
  // Measured against the level at the start of this section: 300 MiB before allows up to 350
  // after, however high the peak was.
  summary.Add({"scripts", "memory given back after the round", figures, "after <= before + 50 MiB",
               rss_after <= rss_start + 50});
}

}  // namespace quelta::reliability
