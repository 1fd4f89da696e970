#pragma once
// A small blocking HTTP client for the package's tests (not part of the library).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/httpserver/app.h"

namespace quelta::httpserver::testing {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (EqualsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One kept-alive connection to a loopback port; requests go one after another.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  Answer Send(const std::string& method, const std::string& target, const Headers& headers = {},
              std::string body = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [n, v] : headers) request.set(n, v);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      request.body() = std::move(body);
      request.prepare_payload();
    }
    http::write(socket_, request);
    return Read(method == "HEAD");
  }

  Answer Read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    Answer answer;
    auto& message = parser.get();
    answer.status = static_cast<int>(message.result_int());
    for (const auto& field : message) answer.headers.emplace_back(field.name_string(), field.value());
    answer.body = message.body();
    answer.keep_alive = message.keep_alive();
    return answer;
  }

  // Writes raw bytes, for requests the client above cannot form.
  void WriteRaw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }

  // True when the server has closed the connection (reads until end of stream or error).
  bool ReadsToEnd() {
    boost::beast::error_code ec;
    char scratch[512];
    while (!ec) socket_.read_some(boost::asio::buffer(scratch), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline Answer Fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                    std::string body = {}) {
  Client client(port);
  return client.Send(method, target, headers, std::move(body));
}

}  // namespace quelta::httpserver::testing
