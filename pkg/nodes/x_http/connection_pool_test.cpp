// The exchanges' shared connections, seen from the peer: which calls reuse a
// connection, which open a new one, and that a connection the peer ended or
// one left in an unknown state never fails or corrupts a later call.

#include "pkg/nodes/x_http/connection_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/nodes/x_http/exchange.h"
#include "pkg/nodes/x_http/test_peer.h"

namespace quelta::nodes::x_http {
namespace {

using ::testing::HasSubstr;
using x_http::testing::kCloseAfter;
using x_http::testing::kNoAnswer;
using x_http::testing::kStall;
using x_http::testing::KeepAliveReply;
using x_http::testing::Reply;
using x_http::testing::SeenRequest;
using x_http::testing::TestPeer;

// Its target echoed back, on a connection that stays open.
std::string EchoTarget(const SeenRequest& r) { return KeepAliveReply(200, "text/plain", r.target); }

Result<Response> Call(const std::string& url, const std::string& method = "GET", bool insecure = false) {
  Request request;
  request.Method = method;
  request.Url = url;
  request.Timeout = std::chrono::milliseconds(3000);
  request.Insecure = insecure;
  if (method == "POST") {
    request.Kind = Request::BodyKind::Raw;
    request.Body = R"({"n": 1})";
    request.Headers["Content-Type"] = "application/json";
  }
  return Exchange(request);
}

// The body of a call that must succeed.
std::string BodyOf(const Result<Response>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? r->Body : "";
}

TEST(ConnectionPool, CallsReuseIdleConnectionsAcrossThreads) {
  TestPeer peer(EchoTarget);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(BodyOf(Call(peer.Url("/s" + std::to_string(i)), "POST")), "/s" + std::to_string(i));
  EXPECT_EQ(peer.Connections(), 1);

  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Result<Response> r = Call(peer.Url("/t"), "POST");
        if (!r || r->Body != "/t") ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peer.Connections(), 1 + kThreads);  // 100 calls, never more than one connection per thread
}

// A peer that ends a connection after its answer without saying so: at once,
// or by closing it on the next request without a byte of answer (the request
// raced the close). Both kinds of method come through on a fresh connection.
TEST(ConnectionPool, PeerClosingAnIdleConnectionDoesNotFailTheNextCall) {
  struct Case {
    const char* name;
    TestPeer::Handler handler;
    int connections;  // after three calls
    int requests;     // that the peer read
  };
  for (const Case& c : std::vector<Case>{
           {"closes after the answer", [](const SeenRequest& r) { return EchoTarget(r) + kCloseAfter; }, 3, 3},
           {"drops the next request",
            [](const SeenRequest& r) { return r.onConnection > 0 ? kNoAnswer : EchoTarget(r); }, 3, 5},
       }) {
    for (const char* method : {"GET", "POST"}) {
      TestPeer peer(c.handler);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(Call(peer.Url("/x"), method)), "/x") << c.name << " " << method;
      EXPECT_EQ(peer.Connections(), c.connections) << c.name << " " << method;
      EXPECT_EQ(peer.Requests().size(), static_cast<size_t>(c.requests)) << c.name << " " << method;
    }
  }
}

// Answers after which the connection is not kept: each call opens its own.
TEST(ConnectionPool, ConnectionsNotKeptAfterTheseAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    bool readBody = true;
  };
  const std::string big(kMaxRawBodyBytes + 10, 'x');
  for (const Case& c : std::vector<Case>{
           {"Connection: close", Reply(200, "text/plain", "a")},
           {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"},
           {"body not read", KeepAliveReply(200, "text/plain", "abc"), false},
           {"body cut at the limit", KeepAliveReply(200, "text/plain", big, "", false)},
       }) {
    TestPeer peer([&](const SeenRequest&) { return c.reply; });
    for (int i = 0; i < 2; ++i) {
      Request request;
      request.Method = "GET";
      request.Url = peer.Url("/");
      request.ReadBody = c.readBody;
      Result<Response> r = Exchange(request);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->StatusCode, 200) << c.name;
    }
    EXPECT_EQ(peer.Connections(), 2) << c.name;
  }
  // An HTTP/1.0 answer that asks for keep-alive keeps it.
  TestPeer kept([](const SeenRequest&) {
    return std::string("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na");
  });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(BodyOf(Call(kept.Url("/"))), "a");
  EXPECT_EQ(kept.Connections(), 1);
}

// A call that timed out in the middle of a body leaves its connection with the
// rest of that body still coming: the next call must not read it as its answer.
TEST(ConnectionPool, TimeOutMidBodyClosesTheConnection) {
  TestPeer peer([](const SeenRequest& r) {
    if (r.target == "/slow") return KeepAliveReply(200, "text/plain", "first half" + kStall + "second half");
    return EchoTarget(r);
  });
  EXPECT_EQ(BodyOf(Call(peer.Url("/warm"))), "/warm");
  Request slow;
  slow.Method = "GET";
  slow.Url = peer.Url("/slow");
  slow.Timeout = std::chrono::milliseconds(300);
  Result<Response> r = Exchange(slow);  // the head came: a response whose body failed
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(r->ReadError, HasSubstr("timed out"));
  EXPECT_EQ(BodyOf(Call(peer.Url("/after"))), "/after");
  EXPECT_EQ(peer.Connections(), 2);
}

// A redirect to another host name (the same address and port) opens a
// connection of its own, and asks that host; back on the first host, its
// idle connection serves again.
TEST(ConnectionPool, RedirectToAnotherHostDoesNotTakeTheFirstHostsConnection) {
  TestPeer* self = nullptr;
  TestPeer peer([&](const SeenRequest& r) {
    if (r.target == "/away") return KeepAliveReply(307, "", "", "Location: " + self->Url("/there", "localhost") + "\r\n");
    return KeepAliveReply(200, "text/plain", r.headers.at("host"));
  });
  self = &peer;
  const std::string port = std::to_string(peer.Port());
  EXPECT_EQ(BodyOf(Call(peer.Url("/here"))), "127.0.0.1:" + port);
  EXPECT_EQ(BodyOf(Call(peer.Url("/away"))), "localhost:" + port);
  EXPECT_EQ(BodyOf(Call(peer.Url("/here"))), "127.0.0.1:" + port);
  std::vector<SeenRequest> seen = peer.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);  // the first host's connection, reused
  EXPECT_NE(seen[2].connection, seen[0].connection);  // the redirect's host: a connection of its own
  EXPECT_EQ(seen[3].connection, seen[0].connection);
}

// Over TLS: a kept connection serves again; one the peer closes is followed by
// a handshake that resumes the session; and a call that checks certificates
// never takes a connection opened without the check.
TEST(ConnectionPool, TlsConnectionsAreReusedAndSessionsResumed) {
  TestPeer kept(EchoTarget, TestPeer::Transport::Tls);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(Call(kept.Url("/k"), "POST", true)), "/k");
  EXPECT_EQ(kept.Connections(), 1);
  Result<Response> checked = Call(kept.Url("/k"), "GET", false);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, HasSubstr("certificate"));
  EXPECT_EQ(kept.Connections(), 2);

  TestPeer closing([](const SeenRequest& r) { return Reply(200, "text/plain", r.target); },
                   TestPeer::Transport::Tls);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(Call(closing.Url("/c"), "GET", true)), "/c");
  EXPECT_EQ(closing.Connections(), 3);
  EXPECT_EQ(closing.ResumedHandshakes(), 2);
}

}  // namespace
}  // namespace quelta::nodes::x_http
