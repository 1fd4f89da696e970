// Raw bytes on a connection of the HTTP server: request framing, header and body
// limits, and the body readers the API uses. The server runs in this process on a
// loopback port; each input is written on a new connection, which is then half
// closed, and the answers are read until the server closes it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "pkg/httpserver/app.h"
#include "pkg/httpserver/body_reader.h"
#include "pkg/utils/json.h"
#include "pkg/utils/xml.h"

namespace {

using namespace quelta;
using httpserver::Context;

// Reads the body as the API does: JSON, form fields or XML by its content type.
void ReadBodyAnswer(Context& c) {
  const httpserver::Request& req = c.request;
  bool ok = true;
  switch (httpserver::BodyKindOf(req)) {
    case httpserver::BodyKind::Json:
      ok = utils::ReadJson(req.body).has_value();
      break;
    case httpserver::BodyKind::Form:
      ok = httpserver::ReadFormFields(req).has_value();
      break;
    case httpserver::BodyKind::Xml:
      ok = utils::ReadXmlObject(req.body).has_value();
      break;
    case httpserver::BodyKind::Unsupported:
      break;
  }
  (void)req.QueryMap();
  (void)req.HeaderMap();
  c.response.SendStatus(ok ? 200 : 400);
}

std::unique_ptr<httpserver::App> app;

// Writes `input` and reads until the server closes, interleaved so that neither side
// waits on a full socket buffer. Gives up after a few seconds of silence.
void Exchange(std::string_view input) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(app->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  fcntl(fd, F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  bool half_closed = false;
  char answer[16384];
  for (;;) {
    if (sent == input.size() && !half_closed) {
      shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 5000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, answer, sizeof answer, 0);
      if (n <= 0) break;
    }
    if (!half_closed && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n < 0) break;  // refused and closed before the whole input went
      sent += static_cast<size_t>(n);
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small limits, so that inputs of a few kilobytes reach them.
  app = std::make_unique<httpserver::App>(httpserver::AppOptions{
      .io_threads = 1,
      .workers = 2,
      .core_workers = 2,
      .body_limit = 8192,
      .header_limit = 1024,
      .read_timeout = std::chrono::seconds(2),
      .write_timeout = std::chrono::seconds(2),
  });
  httpserver::Router& r = app->routes();
  r.Get("/inline/:id<regex(^[a-z0-9]+$)>", [](Context& c) { c.response.SendText(200, std::string(c.Param("id"))); },
        httpserver::Run::Inline);
  r.Prefix("/", ReadBodyAnswer);
  if (!app->Listen("127.0.0.1:0")) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Exchange(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
