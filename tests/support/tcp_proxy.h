#pragma once
// A loopback TCP forwarder that a test can cut and restore, to take a service
// (the database) away from a program under test and give it back, without
// touching the service itself or the other tests that use it.
//
// It listens on a free loopback port and forwards every connection to the
// target. Cut() drops every forwarded connection and refuses new ones until
// Restore(). Thread-safe; its own thread does the forwarding.

#include <cstdint>
#include <memory>
#include <string>

namespace quelta::testing {

class TcpProxy {
 public:
  TcpProxy(const std::string& target_host, uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // The loopback port to connect to instead of the target.
  uint16_t port() const;
  // Drops every connection and refuses new ones (they are closed at once).
  void Cut();
  // Forwards new connections again.
  void Restore();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelta::testing
