// SIGTERM while webhook calls are on their way: every call that reached the
// server before it stopped listening is answered, on kept-alive connections
// (several calls sent back to back) and on connections just opened. This suite
// ends its program itself, so it runs as a ctest entry of its own.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/e2e/e2e_fixture.h"

namespace quelta::e2e {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// One connection to the inbound listener that writes raw requests and counts
// the answers that come back before the server closes it.
class Connection {
 public:
  explicit Connection(uint16_t port) : socket_(ioc_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

  void Write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads up to `expected` answers; gives how many of them had status 200.
  int Answers(int expected) {
    int ok = 0;
    for (int i = 0; i < expected; ++i) {
      http::response_parser<http::string_body> parser;
      boost::beast::error_code ec;
      http::read(socket_, buffer_, parser, ec);
      if (ec) break;
      if (parser.get().result_int() == 200) ++ok;
    }
    return ok;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

uint16_t PortOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

class Shutdown : public E2eTest {};

TEST_F(Shutdown, SigtermAnswersEveryCallThatHasArrived) {
  const std::string flow = CreateActiveFlow(TaskFlow("sd-flow", Json::array({JsNode("n1", "$out = {v: 1};", "l1", 1)})));
  HttpResponse hook = Api("POST", "/webhooks", Json{{"key", "sd-hook"}, {"flow_id", flow}, {"auth_token", ""}, {"output", "flow"}});
  ASSERT_EQ(hook.status, 201) << hook.body;
  const std::string call = "POST /w/sd-hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\n\r\n{}";
  const uint16_t port = PortOf(Server().InboundUrl());
  constexpr int kKeptAlive = 20, kBackToBack = 4, kFresh = 150;

  std::vector<std::unique_ptr<Connection>> kept, fresh;
  for (int i = 0; i < kKeptAlive; ++i) {
    kept.push_back(std::make_unique<Connection>(port));
    kept.back()->Write(call);
    ASSERT_EQ(kept.back()->Answers(1), 1) << Server().Log();
  }
  std::string burst;
  for (int i = 0; i < kBackToBack; ++i) burst += call;
  for (auto& c : kept) c->Write(burst);
  for (int i = 0; i < kFresh; ++i) {
    fresh.push_back(std::make_unique<Connection>(port));
    fresh.back()->Write(call);
  }
  // The answers are small: they wait in the sockets while the server ends.
  EXPECT_EQ(Server().Stop(), 0);

  int lost_kept = 0, lost_fresh = 0;
  for (auto& c : kept) lost_kept += kBackToBack - c->Answers(kBackToBack);
  for (auto& c : fresh) lost_fresh += 1 - c->Answers(1);
  EXPECT_EQ(lost_kept, 0) << "of " << kKeptAlive * kBackToBack << " sent back to back on kept-alive connections";
  EXPECT_EQ(lost_fresh, 0) << "of " << kFresh << " on fresh connections";
}

}  // namespace
}  // namespace quelta::e2e
