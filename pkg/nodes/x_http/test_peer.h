#pragma once
// A small HTTP peer on loopback for the node's tests: every connection carries
// one request, which is recorded and answered with the raw bytes the handler
// gives; then the connection closes. Header-only, for tests.
//
//   TestPeer peer([](const SeenRequest& r) { return Reply(200, "text/plain", "hi"); });
//   ... call peer.Url("/x") ...;  peer.Requests().at(0).headers["user-agent"]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// An HTTP/1.1 response with a declared length (unless `declare` is false).
inline std::string Reply(int status, const std::string& contentType, const std::string& body,
                         const std::string& extraHeaders = "", bool declare = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  if (declare) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + extraHeaders + "Connection: close\r\n\r\n" + body;
}

class TestPeer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit TestPeer(Handler handler) : handler_(std::move(handler)) {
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
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads until the head and the declared body are in; false when the
  // connection ended first.
  static bool ReadRequest(int fd, SeenRequest& r) {
    std::string data;
    char buf[16384];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (true) {
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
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

  void Serve(int fd) {
    SeenRequest r;
    if (ReadRequest(fd, r)) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(r);
      }
      std::string reply = handler_(r);
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quelta::nodes::x_http::testing
