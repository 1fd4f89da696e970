// The server itself: connections, limits, the worker pool, CORS, client
// addresses, failures and shutdown, against a real loopback port.

#include "pkg/httpserver/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/httpserver/client_ip.h"
#include "pkg/httpserver/test_client.h"
#include "pkg/utils/log.h"

namespace quelta::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::Fetch;
using testing::Headers;

// Each live thread of the process has one directory under /proc/self/task on Linux, so the number
// of entries is the thread count, the caller included. Two counts are comparable only when the
// test itself has no extra threads running at either moment.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A handler that blocks until the test opens the gate, and tells when it has started.
struct Gate {
  // Must stay declared before `open`: members are initialized in declaration order, and `open`
  // takes its future from this promise.
  std::promise<void> open_promise;
  // Shared, so that several held handlers can wait for the same opening.
  std::shared_future<void> open = open_promise.get_future().share();
  std::atomic<int> entered{0};
  // The returned handler keeps a pointer to this gate, so the gate has to outlive the application.
  // Tests declare it before the app, which is then destroyed first.
  Handler Hold(std::string answer) {
    return [this, answer](Context& c) {
      // Counted before the wait, so a caller of WaitEntered knows the handler occupies its thread
      // while the gate is still shut.
      ++entered;
      open.wait();
      c.response.SendText(200, answer);
    };
  }
  // Polls without a time limit and counts entries in total, not handlers currently held. `n` must
  // therefore be a number of requests that can start without the gate opening, or the test waits
  // forever.
  void WaitEntered(int n) {
    while (entered < n) std::this_thread::sleep_for(1ms);
  }
  // Works once per gate: a promise throws when its value is set a second time. A gate opened
  // before a handler arrives lets that handler straight through.
  void Open() { open_promise.set_value(); }
};

// Starts an application on a free loopback port, so tests never compete for a fixed one; they read
// it back with port(). `build` runs before Listen because the route table must not change
// afterwards.
std::unique_ptr<App> Serve(AppOptions options, const std::function<void(Router&)>& build) {
  auto app = std::make_unique<App>(std::move(options));
  build(app->routes());
  auto listening = app->Listen("127.0.0.1:0");
  // The streamed message is evaluated only when the expectation fails, so error() is read only
  // when there is an error.
  EXPECT_TRUE(listening.has_value()) << listening.error().message;
  return app;
}

// Sends several requests through one client, so a wrongly framed answer would spoil the ones after
// it. The 204 is the risky case: a body or length sent with it would be read as the start of the
// next answer.
TEST(AppTest, KeepAliveAndStandardHeaders) {
  auto app = Serve({}, [](Router& r) {
    r.Get("/x", [](Context& c) { c.response.SendText(200, "x"); });
    r.Get("/empty", [](Context& c) {
      c.response.status = 204;
      // A 204 carries no body, so the server has to leave this text out of what it writes.
      c.response.body = "dropped";
    });
    r.Post("/echo", [](Context& c) {
      // Puts each part of the request into one line: method, raw path, raw query, the decoded
      // parameter `a`, a header looked up in another case than it was sent, and the body. "-"
      // stands for a missing value.
      c.response.SendText(200, std::string(c.request.method) + " " + std::string(c.request.path) + "?" +
                                   std::string(c.request.query) + " " + c.request.Query("a").value_or("-") + " " +
                                   std::string(c.request.Header("x-thing").value_or("-")) + " " + c.request.body);
    });
  });
  Client client(app->port());
  auto first = client.Send("GET", "/x");
  EXPECT_EQ(first.Header("Server"), "Quelta");
  EXPECT_TRUE(first.Header("Date"));
  EXPECT_TRUE(first.keep_alive);
  auto echo = client.Send("POST", "/echo?a=b%20c&d", {{"X-Thing", "t"}}, "payload");
  // The query appears twice on purpose: as sent ("a=b%20c&d") and through Query("a"), which
  // decodes it to "b c".
  EXPECT_EQ(echo.body, "POST /echo?a=b%20c&d b c t payload");
  auto empty = client.Send("GET", "/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.Header("Content-Length"));
  EXPECT_EQ(client.Send("GET", "/x").body, "x");  // the connection is still usable
  // The client is still connected but idle, so its connection closes after the default grace of
  // 500 ms, well inside the 5 s limit.
  EXPECT_TRUE(app->Shutdown(5s));
}

TEST(AppTest, HandlerExceptionAnswers500AndServerGoesOn) {
  auto app = Serve({}, [](Router& r) {
    r.Get("/throws", [](Context& c) {
      // Fills in a complete 200 before throwing, so the test shows that the half-made answer is
      // discarded and replaced by the 500.
      c.response.SendText(200, "half done");
      throw std::runtime_error("boom");
    });
    // Throws something not derived from std::exception, and on the I/O thread. A handler for
    // std::exception alone would miss it, and an exception leaving the thread would end the
    // process.
    r.Get("/throws-inline", [](Context&) { throw 42; }, Run::Inline);
    r.Get("/ok", [](Context& c) { c.response.SendText(200, "ok"); });
  });
  Client client(app->port());
  {
    log::Capture captured;
    for (const char* target : {"/throws", "/throws-inline"}) {
      auto answer = client.Send("GET", target);
      EXPECT_EQ(answer.status, 500) << target;
      EXPECT_EQ(answer.body, "Internal Server Error") << target;
    }
    // Only the first failure has a message to look for; the thrown int has none. "app=http" is the
    // default name from AppOptions.
    EXPECT_NE(captured.Text().find("[http] handler failed error=boom app=http method=GET path=/throws"), std::string::npos)
        << captured.Text();
  }
  EXPECT_EQ(client.Send("GET", "/ok").body, "ok");
}

TEST(AppTest, BodyAndHeaderLimits) {
  AppOptions options;
  options.body_limit = 1000;
  options.header_limit = 512;
  auto app = Serve(options, [](Router& r) {
    r.Post("/size", [](Context& c) { c.response.SendText(200, std::to_string(c.request.body.size())); });
  });
  // The limit is inclusive: exactly 1000 bytes pass, and 1001 are refused just below.
  EXPECT_EQ(Fetch(app->port(), "POST", "/size", {}, std::string(1000, 'a')).body, "1000");
  auto too_big = Fetch(app->port(), "POST", "/size", {}, std::string(1001, 'a'));
  EXPECT_EQ(too_big.status, 413);
  // The refused body was not taken in as a request body, so the connection cannot be reused: what
  // remains of it would be parsed as the next request.
  EXPECT_FALSE(too_big.keep_alive);

  // Chunked bodies have no length up front: the limit stops them while reading.
  Client chunked(app->port());
  // Chunk sizes are hexadecimal: 3e8 is 1000. The first chunk fills the limit exactly and the
  // second goes past it, so the refusal has to come from the running total.
  chunked.WriteRaw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'b') +
                   "\r\n3e8\r\n" + std::string(1000, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 413);

  // Expect: 100-continue gets the refusal before the body is sent, and the go-ahead otherwise.
  Client refused(app->port());
  // Announces 5000 bytes and sends none, so the 413 has to be decided from the head alone; a
  // server waiting for the body would leave both sides waiting.
  refused.WriteRaw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(refused.Read().status, 413);
  Client accepted(app->port());
  accepted.WriteRaw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 is read as an answer of its own; the final answer follows only after the three
  // body bytes are sent.
  EXPECT_EQ(accepted.Read().status, 100);
  accepted.WriteRaw("abc");
  EXPECT_EQ(accepted.Read().body, "3");

  // The padding value alone, 600 bytes, is longer than the 512 allowed for the whole head.
  auto big_head = Fetch(app->port(), "POST", "/size", {{"X-Padding", std::string(600, 'p')}}, "x");
  EXPECT_EQ(big_head.status, 431);
}

TEST(AppTest, MalformedRequestAnswers400) {
  auto app = Serve({}, [](Router&) {});
  Client client(app->port());
  // The second line has no colon, so it is no header field. No route is registered, so the 400 can
  // only come from reading the request.
  client.WriteRaw("GET /x HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(client.Read().status, 400);
}

// A head that names no single, well-formed host, folds a header line, or carries
// bytes outside ASCII in its target is refused like any malformed request (400,
// closed), and no handler sees it.
TEST(AppTest, RequestHeadChecksAnswer400) {
  // Atomic because handlers increment it on server threads while the test thread resets and reads
  // it.
  std::atomic<int> handled{0};
  auto app = Serve({}, [&](Router& r) {
    r.All("/h", [&](Context& c) {
      ++handled;
      // Answers "Host|X-A|body" with "-" for an absent header, which keeps an empty Host ("|-|")
      // apart from none at all ("-|-|").
      c.response.SendText(200, std::string(c.request.Header("Host").value_or("-")) + "|" +
                                   std::string(c.request.Header("X-A").value_or("-")) + "|" + c.request.body);
    });
    // The accepted counterpart of the raw-byte target: the same path with its two non-ASCII bytes
    // written as %C3%A9 reaches a handler.
    r.Get("/caf%C3%A9", [&](Context& c) { c.response.SendText(200, "escaped"); });
  });
  // Requests are written out byte for byte, since a client helper that builds the head could add
  // or correct the very lines under test. Several refusals differ from an accepted case by one
  // detail: "a:8o" has a letter in its port, "a%2" lacks the second hex digit, and "[a::b::c]"
  // shortens zeros twice.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of a 200
  } cases[] = {
      {"no Host", "GET /h HTTP/1.1\r\n\r\n", 400, ""},
      {"no Host, worker route with a body", "POST /h HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 400, ""},
      {"two Host headers", "GET /h HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"two Host headers, same value", "GET /h HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400, ""},
      {"Host with a list", "GET /h HTTP/1.1\r\nHost: a; b\r\n\r\n", 400, ""},
      {"Host with a blank", "GET /h HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"Host with a path", "GET /h HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, ""},
      {"Host with user info", "GET /h HTTP/1.1\r\nHost: user@a\r\n\r\n", 400, ""},
      {"Host with a bad port", "GET /h HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400, ""},
      {"Host with an unclosed literal", "GET /h HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, ""},
      {"Host with no IPv6 literal", "GET /h HTTP/1.1\r\nHost: [a::b::c]\r\n\r\n", 400, ""},
      {"Host with a bad escape", "GET /h HTTP/1.1\r\nHost: a%2\r\n\r\n", 400, ""},
      {"Host outside ASCII", "GET /h HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", 400, ""},
      {"folded Transfer-Encoding",
       "POST /h HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n  abc\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"folded header, tab", "GET /h HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n", 400, ""},
      {"folded header, empty first line", "GET /h HTTP/1.1\r\nHost: a\r\nX-A:\r\n two\r\n\r\n", 400, ""},
      {"target outside ASCII", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"query outside ASCII", "GET /h?q=\xff HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      // Accepted.
      {"name", "GET /h HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, "example.com|-|"},
      {"name and port", "GET /h HTTP/1.1\r\nHost: Example.com:8080\r\n\r\n", 200, "Example.com:8080|-|"},
      {"IPv4 and empty port", "GET /h HTTP/1.1\r\nHost: 127.0.0.1:\r\n\r\n", 200, "127.0.0.1:|-|"},
      {"IPv6 literal", "GET /h HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, "[::1]:80|-|"},
      {"sub-delims and escapes", "GET /h HTTP/1.1\r\nHost: a=b,c%41_~\r\n\r\n", 200, "a=b,c%41_~|-|"},
      {"empty Host", "GET /h HTTP/1.1\r\nHost:\r\n\r\n", 200, "|-|"},
      {"HTTP/1.0 without Host", "GET /h HTTP/1.0\r\n\r\n", 200, "-|-|"},
      {"blanks inside a value", "GET /h HTTP/1.1\r\nHost: a\r\nX-A: one  two\r\n\r\n", 200, "a|one  two|"},
      {"escaped target", "GET /caf%C3%A9 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "escaped"},
  };
  for (const Case& c : cases) {
    // Safe to reset here: the previous case's answer has been read, and the handler counts before
    // it answers.
    handled = 0;
    Client client(app->port());
    client.WriteRaw(c.request);
    auto answer = client.Read();
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status != 400) {
      EXPECT_EQ(answer.body, c.body) << c.name;
      continue;
    }
    EXPECT_EQ(answer.body, "Bad Request") << c.name;
    EXPECT_EQ(handled, 0) << c.name << ": the handler ran";
    EXPECT_FALSE(answer.keep_alive) << c.name;
    // Waits for the end of the stream only when the answer announced it; on a connection kept open
    // there would be no end to wait for.
    if (!answer.keep_alive) EXPECT_TRUE(client.ReadsToEnd()) << c.name;
  }
}

// Empty lines before a request line are skipped (a client may end a body with a
// line break it did not count), however they arrive; on a fresh connection too.
TEST(AppTest, EmptyLinesBeforeRequestLineAreSkipped) {
  auto app = Serve({}, [](Router& r) {
    // Echoing method and body shows where the server saw each request begin and end: a stray line
    // break taken into either would change the text.
    r.All("/echo", [](Context& c) { c.response.SendText(200, std::string(c.request.method) + " " + c.request.body); });
  });
  Client kept(app->port());
  // Content-Length covers "abc" only, so the final line break is left over in front of the next
  // request.
  kept.WriteRaw("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc\r\n");
  EXPECT_EQ(kept.Read().body, "POST abc");
  // With the leftover from the previous write, three empty lines now come before this request
  // line.
  kept.WriteRaw("\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(kept.Read().body, "GET ");
  // A carriage return alone is neither an empty line nor an error yet; the server has to wait for
  // the next byte before it decides.
  kept.WriteRaw("\r");
  std::this_thread::sleep_for(20ms);  // the line's two bytes arrive apart
  // One write finishes the split empty line and carries two requests with two more empty lines
  // between them, so the skipping must also work on bytes already buffered behind a body.
  kept.WriteRaw("\nPUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n\r\nDELETE /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(kept.Read().body, "PUT x");
  EXPECT_EQ(kept.Read().body, "DELETE ");

  Client fresh(app->port());
  fresh.WriteRaw("\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(fresh.Read().body, "GET ");
  // A lone line feed or blank is no empty line.
  for (const char* junk : {"\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n", " GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    Client client(app->port());
    client.WriteRaw(junk);
    EXPECT_EQ(client.Read().status, 400) << junk;
  }
  // Only so many: a stream of nothing but empty lines is refused once it exceeds
  // what a request head may hold.
  Client endless(app->port());
  boost::system::error_code ec;
  std::string lines;
  // 4096 line breaks of two bytes make 8192 bytes, twice the default header_limit of 4096.
  for (int i = 0; i < 4096; ++i) lines += "\r\n";
  // Uses the overload that reports through `ec`, because the server may refuse and close while
  // this is still being written; the throwing one would end the test before the answer is read.
  boost::asio::write(endless.socket(), boost::asio::buffer(lines), ec);
  EXPECT_EQ(endless.Read().status, 400);
}

// Framing a proxy in front could read differently from us is refused and the
// connection closed, so nothing after it is taken as a request of its own.
TEST(AppTest, AmbiguousFramingAnswers400AndCloses) {
  auto app = Serve({}, [](Router& r) {
    r.Post("/size", [](Context& c) { c.response.SendText(200, std::to_string(c.request.body.size())); });
  });
  // A complete request placed behind each body. Even though /size accepts only POST, taking it as
  // a request would produce a second answer, and that is what the check for the end of the stream
  // would notice.
  const std::string smuggled = "GET /size HTTP/1.1\r\nHost: x\r\n\r\n";
  // The bodies are chosen to be complete under the competing readings. With "Content-Length: 5",
  // the five bytes "0\r\n\r\n" are both the whole body by length and the final chunk of a chunked
  // one, so either way the extra request would come next.
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  } cases[] = {
      {"unknown coding with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + smuggled},
      {"unknown coding alone", "Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"length before chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled},
      {"chunked before length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + smuggled},
  };
  for (const Case& c : cases) {
    Client client(app->port());
    client.WriteRaw("POST /size HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    auto answer = client.Read();
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_FALSE(answer.keep_alive) << c.name;
    EXPECT_TRUE(client.ReadsToEnd()) << c.name << ": a second answer came";
  }
  // Plain chunked framing still works.
  Client chunked(app->port());
  // The extension ";a=b" after the chunk size is legal and not part of the body, so the size is
  // that of "hello", 5.
  chunked.WriteRaw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().body, "5");
}

// Chunk extensions are not body, but they cost the same to receive: a huge one is
// refused, and many small ones count against the body limit.
TEST(AppTest, ChunkExtensionsAreBounded) {
  AppOptions options;
  options.body_limit = 1000;
  auto app = Serve(options, [](Router& r) {
    r.Post("/size", [](Context& c) { c.response.SendText(200, std::to_string(c.request.body.size())); });
  });
  const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

  Client huge(app->port());
  // Opens a chunk of one byte and leaves its extension unfinished, so that everything written in
  // the loop belongs to a single chunk header.
  huge.WriteRaw(head + "1;ext=");
  boost::system::error_code ec;
  const std::string block(64 * 1024, 'e');
  // 8 * 16 blocks of 64 KiB are 8 MiB. The loop stops at the first write error, since the server
  // may refuse and close long before the whole extension has been sent.
  for (int i = 0; i < 8 * 16 && !ec; ++i) boost::asio::write(huge.socket(), boost::asio::buffer(block), ec);  // 8 MiB
  if (!ec) boost::asio::write(huge.socket(), boost::asio::buffer(std::string_view("\r\nx\r\n0\r\n\r\n")), ec);
  auto refused = huge.Read();
  // Either status will do: the extension may be refused as malformed or as too large. What matters
  // is that it is refused and the connection is not kept.
  EXPECT_TRUE(refused.status == 400 || refused.status == 413) << refused.status;
  EXPECT_FALSE(refused.keep_alive);

  std::string many = head;
  for (int i = 0; i < 20; ++i) many += "1;" + std::string(100, 'e') + "\r\nx\r\n";  // 20 body bytes, 2000 of extensions
  Client counted(app->port());
  counted.WriteRaw(many + "0\r\n\r\n");
  // Counting body bytes alone would give 20 and a 200; the extensions bring the total past the
  // limit of 1000.
  EXPECT_EQ(counted.Read().status, 413);
}

TEST(ClientIpTest, FirstValidAddressOfTheHeader) {
  struct Case {
    std::optional<std::string_view> header;
    std::string want;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"bogus, 10.1.2.3, 10.9.9.9", "10.1.2.3"},
      {"  2001:db8::1 , 10.0.0.1", "2001:db8::1"},
      {"unknown, 999.1.1.1", "192.0.2.1"},
      {"", "192.0.2.1"},
      {std::nullopt, "192.0.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientIp(c.header, "192.0.2.1"), c.want) << c.header.value_or("(none)");
}

// Sends the same header to two applications and only the one configured for it may use it. When
// the header holds no valid address, the configured one falls back to the peer as well, here
// 127.0.0.1.
TEST(AppTest, ClientIpFromConfiguredHeaderOnly) {
  auto handler = [](Router& r) { r.Get("/ip", [](Context& c) { c.response.SendText(200, c.request.client_ip); }); };
  AppOptions with_header;
  with_header.ip_header = "X-Real-Ip";
  auto proxied = Serve(with_header, handler);
  auto direct = Serve({}, handler);
  const Headers sent = {{"X-Real-Ip", "nonsense, 198.51.100.7"}};
  EXPECT_EQ(Fetch(proxied->port(), "GET", "/ip", sent).body, "198.51.100.7");
  EXPECT_EQ(Fetch(proxied->port(), "GET", "/ip", {{"X-Real-Ip", "nonsense"}}).body, "127.0.0.1");
  EXPECT_EQ(Fetch(direct->port(), "GET", "/ip", sent).body, "127.0.0.1");
}

TEST(AppTest, CorsPreflightAndAnswerHeaders) {
  AppOptions options;
  options.cors.enabled = true;
  auto build = [](Router& r) { r.Post("/api", [](Context& c) { c.response.SendText(200, "ok"); }); };
  auto app = Serve(options, build);
  // Origin together with Access-Control-Request-Method is what makes an OPTIONS request a
  // preflight.
  const Headers preflight = {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "POST"}};
  auto answer = Fetch(app->port(), "OPTIONS", "/api", preflight);
  // Only POST is registered for /api, so this 204 comes from the cross-origin handling and not
  // from a route.
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "https://ui.example");
  EXPECT_EQ(answer.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(answer.Header("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, Authorization");
  EXPECT_EQ(answer.Header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_FALSE(answer.Header("Access-Control-Max-Age"));
  // Every answer, the default ones included, names the origin.
  for (const char* target : {"/api", "/missing"}) {
    auto simple = Fetch(app->port(), "POST", target, {{"Origin", "https://ui.example"}});
    EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), "https://ui.example") << target;
  }

  options.cors.allowed_origins = {"https://good.example"};
  auto limited = Serve(options, build);
  EXPECT_FALSE(Fetch(limited->port(), "OPTIONS", "/api", preflight).Header("Access-Control-Allow-Origin"));
  EXPECT_EQ(Fetch(limited->port(), "POST", "/api", {{"Origin", "https://good.example"}}).Header("Access-Control-Allow-Origin"),
            "https://good.example");

  auto off = Serve({}, build);
  auto plain = Fetch(off->port(), "OPTIONS", "/api", preflight);
  // With CORS off, the OPTIONS request reaches the route table, which knows the path for POST
  // only.
  EXPECT_EQ(plain.status, 405);
  EXPECT_FALSE(plain.Header("Access-Control-Allow-Origin"));
}

TEST(AppTest, BlockingHandlerDoesNotStallOtherConnections) {
  Gate gate;
  AppOptions options;
  options.io_threads = 1;  // every connection shares the one loop
  // More than one worker is needed: /block occupies the first, and /worker has to be answered
  // while it does.
  options.workers = 4;
  auto app = Serve(options, [&](Router& r) {
    r.Get("/block", gate.Hold("released"));
    r.Get("/worker", [](Context& c) { c.response.SendText(200, "worker"); });
    r.Get("/inline", [](Context& c) { c.response.SendText(200, "inline"); }, Run::Inline);
  });
  // Fetch returns only with the answer, so the blocked request needs a thread of its own.
  auto blocked = std::async(std::launch::async, [&] { return Fetch(app->port(), "GET", "/block").body; });
  // Without this wait the next two requests could be answered before /block had started, and the
  // test would prove nothing.
  gate.WaitEntered(1);
  EXPECT_EQ(Fetch(app->port(), "GET", "/worker").body, "worker");
  EXPECT_EQ(Fetch(app->port(), "GET", "/inline").body, "inline");
  gate.Open();
  EXPECT_EQ(blocked.get(), "released");
}

TEST(AppTest, ChainRunsOnWorkerWhenAnyEntryMayBlock) {
  AppOptions options;
  // With a single loop, everything that runs inline runs on one thread, so the id recorded for
  // "inline" identifies the I/O thread for the comparisons below.
  options.io_threads = 1;
  std::mutex mutex;
  std::map<std::string, std::thread::id> ran_on;
  auto record = [&](const std::string& name) {
    // `name` is captured by value because the parameter is gone once `record` returns; the mutex
    // and the map live as long as the test.
    return [&, name](Context& c) {
      std::lock_guard lock(mutex);
      ran_on[name] = std::this_thread::get_id();
      c.response.SendText(200, name);
    };
  };
  auto app = Serve(options, [&](Router& r) {
    r.Get("/inline", record("inline"), Run::Inline);
    r.Get("/worker", record("worker"));
    // Where a chain runs is decided for the whole chain. The final handler is marked inline, but
    // the group's entry is not, so both must go to a worker; otherwise an entry that blocks would
    // stall the loop.
    auto guarded = r.Group("/g", [](Context& c) { c.Next(); });  // may block: Run::Worker
    guarded.Get("/inline", record("guarded"), Run::Inline);
  });
  for (const char* target : {"/inline", "/worker", "/g/inline"}) EXPECT_EQ(Fetch(app->port(), "GET", target).status, 200);
  std::thread::id io_thread = ran_on["inline"];
  EXPECT_NE(ran_on["worker"], io_thread);
  EXPECT_NE(ran_on["guarded"], io_thread);
  // Rules out that the handler ran on the test's own thread, so the recorded id really is one of
  // the server's.
  EXPECT_NE(ran_on["inline"], std::this_thread::get_id());
}

TEST(AppTest, FullWorkerQueueAnswers503) {
  Gate gate;
  AppOptions options;
  // One running and one waiting request fill the application, so the third is refused. The test
  // relies on `workers` capping the pool even though `core_workers` keeps its default.
  options.workers = 1;
  options.worker_queue = 1;
  auto app = Serve(options, [&](Router& r) { r.Get("/block", gate.Hold("done")); });
  auto running = std::async(std::launch::async, [&] { return Fetch(app->port(), "GET", "/block").status; });
  gate.WaitEntered(1);
  // A plain Client, because Fetch would not return until this request had been answered, which
  // cannot happen before the gate opens.
  Client queued(app->port());
  queued.WriteRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // let the second request reach the queue
  EXPECT_EQ(Fetch(app->port(), "GET", "/block").status, 503);
  gate.Open();
  EXPECT_EQ(running.get(), 200);
  // The waiting request is served once the worker is free: a full queue refuses new requests but
  // does not drop those already in it.
  EXPECT_EQ(queued.Read().status, 200);
}

TEST(AppTest, SlowClientIsDisconnected) {
  AppOptions options;
  // Far below the default of 60 s, so a disconnect within the 5 s checked below can only come from
  // this setting.
  options.read_timeout = 200ms;
  auto app = Serve(options, [](Router&) {});
  Client client(app->port());
  client.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its head
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ReadsToEnd());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AppTest, AddressInUseIsAnError) {
  auto first = Serve({}, [](Router&) {});
  App second(AppOptions{});
  // `first` stays alive to the end of the test and keeps the port taken.
  auto listening = second.Listen("127.0.0.1:" + std::to_string(first->port()));
  ASSERT_FALSE(listening.has_value());
  EXPECT_EQ(listening.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: Address already in use");
  EXPECT_FALSE(second.Listen("127.0.0.1").has_value());  // a failed Listen may not be retried either
}

TEST(AppTest, ShutdownLetsInFlightRequestsFinish) {
  // Counted before the server starts, so that an application thread left after the shutdown shows
  // up in the comparison at the end.
  size_t threads_before = ThreadCount();
  Gate gate;
  auto app = Serve({}, [&](Router& r) {
    r.Get("/slow", gate.Hold("finished"));
    r.Get("/x", [](Context& c) { c.response.SendText(200, "x"); });
  });
  uint16_t port = app->port();
  Client idle(port);
  EXPECT_EQ(idle.Send("GET", "/x").body, "x");  // kept alive, then idle
  Client busy(port);
  busy.WriteRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.WaitEntered(1);

  // Runs on its own thread because Shutdown waits for /slow, which the test holds back until it
  // has checked the other connections.
  auto stopped = std::async(std::launch::async, [&] { return app->Shutdown(10s); });
  EXPECT_TRUE(idle.ReadsToEnd());  // idle connections close after a short grace
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket probe(ioc);
  boost::system::error_code ec;
  // By now the idle connection has been closed, so the shutdown is under way and a new connection
  // has to be refused.
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "still accepting";
  // Opened only after both checks, so the busy request was in progress throughout them and still
  // gets its answer.
  gate.Open();
  auto answer = busy.Read();
  EXPECT_EQ(answer.body, "finished");
  EXPECT_FALSE(answer.keep_alive);
  EXPECT_TRUE(stopped.get());
  // Returns at once, since the shutdown has already finished.
  app->Wait();
  EXPECT_EQ(ThreadCount(), threads_before);
}

// Every request that reached the server before its listener closed gets its
// answer: ones being handled, ones pipelined behind them on a kept-alive
// connection, and ones on connections still waiting to be accepted.
TEST(AppTest, ShutdownAnswersEveryRequestThatHasArrived) {
  AppOptions options;
  options.io_threads = 2;
  auto app = Serve(options, [&](Router& r) {
    r.Get("/slow", [](Context& c) {
      // Slow enough for requests to pile up. The 40 * 3 + 300 = 420 requests sent before the
      // shutdown add up to 8.4 s of handler time, so the limit of 30 s would do even if they ran
      // one after another.
      std::this_thread::sleep_for(20ms);
      c.response.SendText(200, "slow");
    });
  });
  const uint16_t port = app->port();
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kKeptAlive = 40, kPipelined = 3, kFresh = 300;

  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < kKeptAlive; ++i) {
    kept.push_back(std::make_unique<Client>(port));
    // A full exchange first, so these connections have certainly been accepted and are kept alive.
    // The fresh ones below write without waiting and may still be in the listen queue when the
    // shutdown begins.
    ASSERT_EQ(kept.back()->Send("GET", "/slow").status, 200);
  }
  std::string pipeline;
  for (int i = 0; i < kPipelined; ++i) pipeline += request;
  for (auto& c : kept) c->WriteRaw(pipeline);
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < kFresh; ++i) {
    fresh.push_back(std::make_unique<Client>(port));
    fresh.back()->WriteRaw(request);
  }
  auto stopped = std::async(std::launch::async, [&] { return app->Shutdown(30s); });

  // Reads answers until the server closes; counts those that never came.
  auto unanswered = [](Client& c, int expected) {
    int got = 0;
    try {
      for (; got < expected; ++got) {
        if (c.Read().status != 200) break;
      }
    } catch (const std::exception&) {
    }
    return expected - got;
  };
  int lost_kept = 0, lost_fresh = 0;
  for (auto& c : kept) lost_kept += unanswered(*c, kPipelined);
  for (auto& c : fresh) lost_fresh += unanswered(*c, 1);
  EXPECT_EQ(lost_kept, 0) << "of " << kKeptAlive * kPipelined << " pipelined on kept-alive connections";
  EXPECT_EQ(lost_fresh, 0) << "of " << kFresh << " on fresh connections";
  EXPECT_TRUE(stopped.get());
  for (auto& c : kept) EXPECT_TRUE(c->ReadsToEnd());
}

// Clients sending request after request on kept-alive connections while the
// server shuts down: each request either gets its answer, the last one saying
// "Connection: close", or finds its connection refused; none is sent on a
// connection that then closes without answering it. The moment of the shutdown
// decides, so several rounds.
TEST(AppTest, ShutdownLeavesNoRequestOnAKeptAliveConnectionUnanswered) {
  constexpr int kRounds = 10, kClients = 48;
  int lost = 0, told_to_close = 0;
  for (int round = 0; round < kRounds; ++round) {
    AppOptions options;
    options.io_threads = 2;
    auto app = Serve(options, [&](Router& r) { r.Get("/x", [](Context& c) { c.response.SendText(200, "x"); }); });
    const uint16_t port = app->port();
    // Per-round counters, shared by all client threads. The first two are added to the totals
    // after the threads are joined, when they no longer change.
    std::atomic<int> round_lost{0}, round_closed{0}, answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        // Held by pointer so that connecting has a try block of its own. Where a failure happens
        // decides what it means: while connecting or writing, nothing is lost; while reading, a
        // request that was sent went unanswered.
        std::unique_ptr<Client> connected;
        try {
          connected = std::make_unique<Client>(port);
        } catch (const std::exception&) {
          return;  // refused: the shutdown came first
        }
        Client& client = *connected;
        while (true) {
          try {
            client.WriteRaw("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
          } catch (const std::exception&) {
            return;  // closed before the request left: it never reached the server
          }
          try {
            Answer a = client.Read();
            ++answered;
            // The client has to stop here: the server has announced the close, so another request
            // on this connection would have no one to answer it.
            if (!a.keep_alive) {
              ++round_closed;
              return;
            }
          } catch (const std::exception&) {
            ++round_lost;
            return;
          }
        }
      });
    }
    while (answered < 1000) std::this_thread::sleep_for(1ms);
    // Called while the clients are still sending, and joined only afterwards: their loops have no
    // end of their own and stop when the server closes or refuses the connection.
    EXPECT_TRUE(app->Shutdown(10s));
    for (auto& t : clients) t.join();
    lost += round_lost;
    told_to_close += round_closed;
  }
  EXPECT_EQ(lost, 0) << "requests sent on kept-alive connections closed without an answer";
  // Guards against an empty success: with no client ever told to close, finding no lost request
  // would say little about the shutdown.
  EXPECT_GT(told_to_close, 0);
}

// An idle kept-alive connection stays open for a short grace once shutdown has
// begun: a request arriving then is answered with "Connection: close".
TEST(AppTest, IdleConnectionIsAnsweredDuringTheGraceThenClosed) {
  AppOptions options;
  // Longer than the default 500 ms, so the request sent 200 ms into the shutdown falls inside the
  // grace even on a slow machine.
  options.idle_grace = 2s;
  auto app = Serve(options, [&](Router& r) { r.Get("/x", [](Context& c) { c.response.SendText(200, "x"); }); });
  Client late(app->port()), silent(app->port());
  // Both connections complete one exchange and are then idle; `late` will use the grace and
  // `silent` will let it run out.
  ASSERT_TRUE(late.Send("GET", "/x").keep_alive);
  ASSERT_TRUE(silent.Send("GET", "/x").keep_alive);
  auto stopped = std::async(std::launch::async, [&] { return app->Shutdown(10s); });
  // Gives the shutdown time to begin. A request sent before that would be answered with the
  // connection kept alive.
  std::this_thread::sleep_for(200ms);
  Answer a = late.Send("GET", "/x");
  EXPECT_EQ(a.body, "x");
  EXPECT_FALSE(a.keep_alive);
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_TRUE(late.ReadsToEnd());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ReadsToEnd());
  // Less than the shutdown limit of 10 s, so the silent connection was closed because its grace
  // ran out and not by the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(stopped.get());
}

TEST(AppTest, ShutdownLimitClosesWhatIsStillRunning) {
  Gate gate;
  auto app = Serve({}, [&](Router& r) { r.Get("/stuck", gate.Hold("late")); });
  Client client(app->port());
  client.WriteRaw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.WaitEntered(1);
  auto start = std::chrono::steady_clock::now();
  // The handler is still held by the gate, so the limit runs out and the result is false.
  EXPECT_FALSE(app->Shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The connection is closed even though its handler has not returned.
  EXPECT_TRUE(client.ReadsToEnd());
  EXPECT_FALSE(app->Shutdown(1s));  // a second call reports the first one's result
  // Has to come before the application is destroyed: its destructor waits for handlers on workers,
  // and this one returns only once the gate is open.
  gate.Open();
  app.reset();  // waits for the released handler; its answer goes nowhere
}

}  // namespace
}  // namespace quelta::httpserver
