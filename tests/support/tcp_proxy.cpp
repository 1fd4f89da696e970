/*
 * Accepts connections on a loopback port and copies bytes both ways between each client and the
 * target, using asynchronous Boost.Asio calls run by one background thread. Public calls that
 * change state post their work to that thread and wait, so the link set and the cut flag need no
 * lock. Each link stays alive through the handlers that hold it.
 */
#include "tests/support/tcp_proxy.h"

#include <array>
#include <future>
#include <set>
#include <thread>

#include <boost/asio.hpp>

namespace quelta::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpProxy::Impl {
  // One forwarded connection: the client's socket and the target's, each read
  // side copied to the other until either ends.
  struct Link : std::enable_shared_from_this<Link> {
    Link(tcp::socket c, asio::io_context& ioc) : client(std::move(c)), target(ioc) {}

    void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer) {
      // Holding `self` in the handler keeps the sockets and buffer behind these references alive
      // while the read is pending.
      from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                     boost::system::error_code ec, size_t n) {
        if (ec) return self->Close();
        // The next read starts only after all `n` bytes are written, so the buffer is never
        // overwritten while in use.
        asio::async_write(to, asio::buffer(buffer.data(), n), [self, &from, &to, &buffer](boost::system::error_code wec, size_t) {
          if (wec) return self->Close();
          self->Pump(from, to, buffer);
        });
      });
    }

    // Closing both sockets cancels the pending operations of both directions, so each pump ends
    // through its error branch. A second call is harmless.
    void Close() {
      boost::system::error_code ec;
      client.close(ec);
      target.close(ec);
    }

    tcp::socket client, target;
    std::array<char, 16384> up{}, down{};
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::endpoint target;
  std::set<std::shared_ptr<Link>> links;  // touched on the proxy's thread only
  bool cut = false;
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      // While cut, the socket is closed as this handler returns; accepting goes on so that
      // Restore() needs no restart.
      if (!cut) Forward(std::move(socket));
      Accept();
    });
  }

  void Forward(tcp::socket socket) {
    auto link = std::make_shared<Link>(std::move(socket), ioc);
    links.insert(link);
    link->target.async_connect(target, [this, link](boost::system::error_code ec) {
      // Cut() may have run while the connect was pending.
      if (ec || cut) {
        link->Close();
        links.erase(link);
        return;
      }
      link->Pump(link->client, link->target, link->up);
      link->Pump(link->target, link->client, link->down);
    });
  }

  // Runs `fn` on the proxy's thread and waits for it.
  void OnThread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    // Waiting keeps the captured references valid. Calling this from the proxy's own thread would
    // deadlock.
    done.get_future().wait();
  }
};

TcpProxy::TcpProxy(const std::string& target_host, uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = {asio::ip::make_address(target_host == "localhost" ? "127.0.0.1" : target_host), target_port};
  // Must precede run(), which returns at once when there is no pending work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TcpProxy::~TcpProxy() {
  impl_->OnThread([this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& link : impl_->links) link->Close();
    impl_->links.clear();
  });
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TcpProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

void TcpProxy::Cut() {
  impl_->OnThread([this] {
    impl_->cut = true;
    for (auto& link : impl_->links) link->Close();
    impl_->links.clear();
  });
}

void TcpProxy::Restore() {
  impl_->OnThread([this] { impl_->cut = false; });
}

}  // namespace quelta::testing
