#pragma once
// A small HTTP peer on loopback for the node's tests, plain or over TLS with a
// self-signed certificate: every request is recorded and answered with the raw
// bytes the handler gives. A connection carries further requests until an
// answer says "Connection: close" (Reply always does) or is HTTP/1.0 without
// keep-alive; the peer counts the connections it accepted (and, over TLS, the
// handshakes that resumed a session). Header-only, for tests.
//
//   TestPeer peer([](const SeenRequest& r) { return Reply(200, "text/plain", "hi"); });
//   ... call peer.Url("/x") ...;  peer.Requests().at(0).headers["user-agent"]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelta::nodes::x_http::testing {

// A request as the peer read it; header names in lower case (the last of a
// repeated name wins).
struct SeenRequest {
  std::string method, target, body;
  std::string head;  // the request line and headers as they came
  std::string rest;  // bytes that came after the request in the same reads (a smuggled second one)
  std::map<std::string, std::string> headers;
  int connection = 0;          // which accepted connection carried it, from 1
  int onConnection = 0;        // how many requests came before it on that connection
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// An HTTP/1.1 response that keeps the connection open, with a declared length
// (unless `declare` is false).
inline std::string KeepAliveReply(int status, const std::string& contentType, const std::string& body,
                                  const std::string& extraHeaders = "", bool declare = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  if (declare) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + extraHeaders + "\r\n" + body;
}

// The same with "Connection: close": the peer closes the connection after it.
inline std::string Reply(int status, const std::string& contentType, const std::string& body,
                         const std::string& extraHeaders = "", bool declare = true) {
  return KeepAliveReply(status, contentType, body, extraHeaders + "Connection: close\r\n", declare);
}

// Markers in a handler's answer. kStall: the bytes before it go out, the rest
// 1.5 s later. kCloseAfter, at the end: the connection closes after the answer
// without the answer saying so (a peer ending an idle connection at once).
// kNoAnswer, alone: the connection closes without a byte of answer.
inline const std::string kStall("\0stall\0", 7);
inline const std::string kCloseAfter("\0close\0", 7);
inline const std::string kNoAnswer("\0none\0", 6);

class TestPeer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  enum class Transport { Plain, Tls };

  explicit TestPeer(Handler handler, Transport transport = Transport::Plain) : handler_(std::move(handler)) {
    if (transport == Transport::Tls) tls_ = MakeTlsContext();
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 256);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestPeer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listen_);
    if (tls_) SSL_CTX_free(tls_);
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int Connections() const { return accepted_; }
  int ResumedHandshakes() const { return resumed_; }

 private:
  // One accepted connection: its socket and, over TLS, its session.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool Readable(int ms) const {
      if (ssl && SSL_pending(ssl) > 0) return true;
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, ms) > 0;
    }
    ssize_t Recv(char* buf, size_t size) const {
      if (!ssl) return ::recv(fd, buf, size, 0);
      int n = SSL_read(ssl, buf, static_cast<int>(size));
      if (n > 0) return n;
      // A TLS record may come in pieces: nothing to hand out yet is not the end.
      return SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ ? -2 : -1;
    }
    bool Send(const std::string& bytes) const {
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                        : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      return true;
    }
  };

  // A context with a fresh self-signed certificate for 127.0.0.1 (an EC key).
  static SSL_CTX* MakeTlsContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      int number = ++accepted_;
      connections_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  // Reads until the head and the declared body are in; false when the
  // connection ended first, stayed silent for 5 s or the peer stops.
  bool ReadRequest(const Conn& conn, SeenRequest& r) {
    std::string data;
    char buf[16384];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    int silentMs = 0;
    while (true) {
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      if (stop_ || silentMs >= 5000) return false;
      if (!conn.Readable(20)) {
        silentMs += 20;
        continue;
      }
      ssize_t n = conn.Recv(buf, sizeof buf);
      if (n == -2) continue;
      if (n <= 0) return false;
      silentMs = 0;
      data.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        ParseHead(data.substr(0, headEnd), r);
        if (auto it = r.headers.find("content-length"); it != r.headers.end()) want = std::stoul(it->second);
      }
    }
    r.body = data.substr(headEnd + 4, want);
    r.rest = data.substr(headEnd + 4 + want);
    return true;
  }

  static void ParseHead(const std::string& head, SeenRequest& r) {
    r.head = head;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
  }

  // Whether the connection stays open after `reply` (its head only is read).
  static bool KeepsOpen(const std::string& reply) {
    std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\nconnection: close") != std::string::npos) return false;
    return !head.starts_with("http/1.0") || head.find("\r\nconnection: keep-alive") != std::string::npos;
  }

  // Sends `reply`, pausing at kStall; false when the connection broke.
  bool SendReply(const Conn& conn, const std::string& reply) {
    size_t stall = reply.find(kStall);
    if (stall == std::string::npos) return conn.Send(reply);
    if (!conn.Send(reply.substr(0, stall))) return false;
    for (int ms = 0; ms < 1500 && !stop_; ms += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return conn.Send(reply.substr(stall + kStall.size()));
  }

  void Serve(int fd, int number) {
    Conn conn{fd, nullptr};
    if (tls_) {
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        SSL_free(conn.ssl);
        ::close(fd);
        return;
      }
      if (SSL_session_reused(conn.ssl)) ++resumed_;
    }
    SeenRequest r;
    for (int n = 0; ReadRequest(conn, r); ++n) {
      r.connection = number;
      r.onConnection = n;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(r);
      }
      std::string reply = handler_(r);
      if (reply == kNoAnswer) break;
      bool closeAfter = reply.ends_with(kCloseAfter);
      if (closeAfter) reply.resize(reply.size() - kCloseAfter.size());
      if (!SendReply(conn, reply) || closeAfter || !KeepsOpen(reply)) break;
      r = SeenRequest{};
    }
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> resumed_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quelta::nodes::x_http::testing
