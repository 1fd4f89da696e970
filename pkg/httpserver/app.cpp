#include "pkg/httpserver/app.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/httpserver/client_ip.h"
#include "pkg/httpserver/request_head.h"
#include "pkg/httpserver/time_slice.h"
#include "pkg/httpserver/worker_pool.h"
#include "pkg/utils/executor.h"
#include "pkg/utils/mutex.h"
#include "pkg/utils/processors.h"
#include "pkg/utils/log.h"

namespace quelta::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Connection;

// One I/O thread with its own event loop and the connections it serves. The
// connection set is touched only on the loop's own thread (or after it ended).
struct Loop {
  std::unordered_set<Connection*> connections;  // declared before ioc: outlives the handlers ioc destroys
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

// The "Date" header text, formatted once per second per thread.
std::string_view DateHeader() {
  thread_local std::time_t last = 0;
  thread_local char text[40] = {};
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    last = now;
  }
  return text;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Processors the handlers of one lane may keep busy: the usable ones less a
// quarter, at most one per I/O thread. Every request passes an I/O thread
// twice (read, then answered), and with one script webhook's handlers on
// every processor each pass waited for a handler's time slice: leaving two of
// eight processors to four I/O threads answered more requests (37-41k instead
// of 35-40k a second) with a p99 of 4.6-5.4 ms instead of 5.3-6.4.
size_t HandlerProcessors(size_t io_threads) {
  size_t processors = utils::UsableProcessors();
  return processors - std::min(io_threads, processors / 4);
}

// The time slice an I/O thread asks for. Its work comes in bursts of tens of
// microseconds, and each request waits for it twice; while the handlers kept
// every processor busy, a woken I/O thread waited for a handler's slice to end
// (the default is some milliseconds): one answer in ten waited 0.8 ms for its
// loop after the handler had ended. With the shortest slice, a script
// webhook's p99 fell from 4.9 to 4.4 ms at the same throughput.
constexpr std::chrono::microseconds kIoThreadSlice{100};

// Input read but not yet parsed may exceed the head limit by this much. It bounds
// every chunk header (size line and extensions): one that does not fit answers 400.
constexpr size_t kUnparsedInputMargin = 65536;

}  // namespace

struct App::Impl {
  explicit Impl(AppOptions opts) : options(std::move(opts)) {}

  // Whether the whole request may be handled on the I/O thread.
  bool Plan(Context& ctx);
  // Runs the request's handler chain inside the catch-all; never throws.
  void Handle(Context& ctx) noexcept;
  // Tells the answer hook, if any, about an answer made; never throws.
  void Answered(const Context& ctx, std::chrono::steady_clock::time_point received) noexcept;
  void Accept();
  // Starts serving an accepted socket on `loop`.
  void Serve(Loop& loop, tcp::socket socket);
  // Takes the connections already waiting in the listen queue, then closes the
  // listener: a request that has arrived before is answered, later ones refused.
  void CloseListener();
  void RunLoop(Loop& loop);
  bool IsPreflight(const Context& ctx) const;
  bool OriginAllowed(std::string_view origin) const;
  void AnswerPreflight(Context& ctx) const;
  void AddCorsHeaders(Context& ctx) const;

  AppOptions options;
  Router router;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::unique_ptr<WorkerPool> pool;  // after the loops: its workers are joined before the loops go away
  std::optional<utils::Executor> loop_threads;  // one per loop; after the pool: they end first
  std::atomic<size_t> next_loop{0};
  std::atomic<bool> stopping{false};
  // Set when shutdown's grace for idle connections has ended: from then on a
  // connection with no request arriving closes instead of waiting for one.
  std::atomic<bool> grace_over{false};
  std::atomic<uint16_t> port{0};

  utils::Mutex mutex;
  utils::CondVar changed;
  bool listening GUARDED_BY(mutex) = false;
  bool shutdown_started GUARDED_BY(mutex) = false;
  bool shutdown_done GUARDED_BY(mutex) = false;
  bool shutdown_clean GUARDED_BY(mutex) = true;
  size_t loops_ended GUARDED_BY(mutex) = 0;
};

namespace {

// One accepted connection: reads requests one after another, hands each to the
// handler chain (inline or on a worker) and writes the answer. Lives on its
// loop; a worker only touches the context while the connection waits for it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(App::Impl& app, Loop& loop, tcp::socket socket)
      : app_(app), loop_(loop), stream_(std::move(socket)), buffer_(app.options.header_limit + kUnparsedInputMargin) {}
  ~Connection() { loop_.connections.erase(this); }

  void Start() {
    loop_.connections.insert(this);
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto address = remote.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      peer_ip_ = address.to_string();
    }
    ReadHeader();
  }

  // End of shutdown's grace: a connection waiting for a request with none of
  // it arrived is closed; one receiving or being answered a request finishes
  // its answer (and those of requests already sent behind it) and closes
  // afterwards.
  void CloseIfIdle() {
    if (state_ != State::Reading || RequestArriving()) return;
    // Its read may have taken a request from the socket already without handing
    // it over yet: cancelling ends the read only when it holds nothing, and
    // OnReadError then closes.
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  enum class State { Reading, Handling, Writing };

  // Whether some of a request has arrived: parsed, read but unparsed, or still
  // waiting in the socket.
  bool RequestArriving() {
    if ((state_ == State::Reading && parser_ && parser_->got_some()) || buffer_.size() > 0) return true;
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

  void ReadHeader() {
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(app_.options.header_limit));
    parser_->body_limit(app_.options.body_limit);
    chunk_bytes_ = 0;
    parser_->on_chunk_header(on_chunk_header_);
    // After shutdown's grace, no further request unless one has already been
    // sent. Before it, a connection whose last answer was written just before
    // shutdown began (so it did not say "Connection: close") waits for its
    // client's next request, which the client may already have sent.
    if (app_.grace_over && !RequestArriving()) return Close();
    stream_.expires_after(app_.options.read_timeout);
    empty_line_bytes_ = 0;
    ReadHead();
  }

  // Hands what has arrived to the parser, reading more until the head is
  // complete. The parser is fed here rather than by Beast's read so that the head
  // can be checked as sent: Beast joins folded lines into one value, and refuses
  // the empty lines a request may follow.
  void ReadHead() {
    if (!parser_->got_some()) {
      if (!SkipEmptyLines()) return ReadMore();
      if (buffer_.size() == 0) return ReadMore();
    }
    beast::error_code ec;
    std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t used = parser_->put(buffer_.data(), ec);
    bool folded = HasFoldedLine(unparsed.substr(0, used));
    buffer_.consume(used);
    if (folded) return Refuse(400);
    if (ec && ec != http::error::need_more) return OnReadError(ec);
    if (parser_->is_header_done()) return OnHeader();
    ReadMore();
  }

  void ReadMore() {
    size_t room = std::min<size_t>(65536, buffer_.max_size() - buffer_.size());
    if (room == 0) return OnReadError(http::error::buffer_overflow);
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec == asio::error::eof) {
        ec = self->parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
      }
      if (ec) return self->OnReadError(ec);
      self->ReadHead();
    });
  }

  // Drops the empty lines (CRLF) before a request line, as many as a request
  // head may hold; more are left to the parser, which refuses them. Gives false
  // when a lone CR at the end may be the start of one: more is needed to tell.
  bool SkipEmptyLines() {
    while (empty_line_bytes_ < app_.options.header_limit) {
      std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (unparsed == "\r") return false;
      if (!unparsed.starts_with("\r\n")) return true;
      buffer_.consume(2);
      empty_line_bytes_ += 2;
    }
    return true;
  }

  void OnHeader() {
    if (!FramingIsPlain() || !HostAndTargetAreSound()) return Refuse(400);
    if (auto length = parser_->content_length(); length && *length > app_.options.body_limit) return Refuse(413);
    auto expect = parser_->get()[http::field::expect];
    if (!parser_->is_done() && EqualsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->OnRequest();
    });
  }

  // A body framed by anything but one final chunked coding, or by both a
  // coding and a length, could be read differently by a proxy in front of us;
  // such a request is refused rather than guessed at.
  bool FramingIsPlain() const {
    const auto& fields = parser_->get();
    if (fields.find(http::field::transfer_encoding) == fields.end()) return true;
    return parser_->chunked() && fields.find(http::field::content_length) == fields.end();
  }

  // A request names exactly one well-formed host (one of HTTP/1.0 may name
  // none), and its target is ASCII: the parser lets bytes above it through,
  // which whatever logs or forwards the path may read differently.
  bool HostAndTargetAreSound() const {
    const auto& message = parser_->get();
    auto target = message.target();
    if (!IsAscii(std::string_view(target.data(), target.size()))) return false;
    auto [first, end] = message.equal_range(http::field::host);
    size_t hosts = static_cast<size_t>(std::distance(first, end));
    if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return false;
    return hosts == 0 || IsValidHost(std::string_view(first->value().data(), first->value().size()));
  }

  // Counts every chunk's size and extensions against the body limit: extensions
  // are no body, but cost as much to receive.
  void OnChunkHeader(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    chunk_bytes_ += size + extensions.size();
    if (chunk_bytes_ > app_.options.body_limit) ec = http::error::body_limit;
  }

  void OnReadError(beast::error_code ec) {
    if (ec == asio::error::operation_aborted && app_.stopping) return ReadHeader();  // closes unless a request came
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return Refuse(400);  // a malformed request
    }
    Close();  // closed by the client, timed out, or aborted by shutdown
  }

  void OnRequest() {
    auto& message = parser_->get();
    ctx_.Reset();
    Request& request = ctx_.request;
    auto method = message.method_string();
    request.method = std::string_view(method.data(), method.size());
    request.verb = MethodFromName(request.method);
    auto target = message.target();
    request.target = std::string_view(target.data(), target.size());
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string_view::npos ? std::string_view() : request.target.substr(question + 1);
    for (const auto& field : message) {
      auto name = field.name_string();
      auto value = field.value();
      request.headers.push_back({std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size())});
    }
    request.body = std::move(message.body());
    request.peer_ip = peer_ip_;
    request.client_ip =
        app_.options.ip_header.empty() ? peer_ip_ : ClientIp(request.Header(app_.options.ip_header), peer_ip_);
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    is_head_ = request.verb == Method::Head;
    lingering_ = false;

    state_ = State::Handling;
    stream_.expires_never();
    received_ = std::chrono::steady_clock::now();
    if (app_.Plan(ctx_)) {
      app_.Handle(ctx_);
      app_.Answered(ctx_, received_);
      Write();
      return;
    }
    // Blocking work: the guard keeps the loop alive until the answer is posted back.
    // The worker hands its reference on with the post, so the connection is
    // always destroyed on its own loop (its set of connections is not locked).
    bool queued = app_.pool->TrySubmit(
        [self = shared_from_this(), guard = asio::make_work_guard(loop_.ioc)]() mutable {
          self->app_.Handle(self->ctx_);
          self->app_.Answered(self->ctx_, self->received_);  // before the post: the loop reuses the context
          asio::io_context& ioc = self->loop_.ioc;
          asio::post(ioc, [self = std::move(self)] { self->Write(); });
        },
        ctx_.request.path);  // one lane per path: a flood on one webhook leaves workers for the rest
    if (!queued) {
      ctx_.response.Clear();
      ctx_.response.SendStatus(503);
      app_.Answered(ctx_, received_);
      Write();
    }
  }

  // Answers a request that could not be read and closes the connection afterwards.
  void Refuse(int status) {
    ctx_.Reset();
    ctx_.response.SendStatus(status);
    keep_alive_ = false;
    version_ = 11;
    is_head_ = false;
    lingering_ = true;
    state_ = State::Handling;
    Write();
  }

  void Write() {
    state_ = State::Writing;
    Response& answer = ctx_.response;
    int status = (answer.status >= 100 && answer.status <= 999) ? answer.status : 500;
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(status));
    if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
      auto reason = ReasonPhrase(status);
      response_.reason(beast::string_view(reason.data(), reason.size()));
    }
    const std::string& server = app_.options.server_header;
    if (!server.empty()) response_.set(http::field::server, server);
    auto date = DateHeader();
    response_.set(http::field::date, beast::string_view(date.data(), date.size()));
    if (!answer.content_type.empty()) response_.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) response_.insert(name, value);
    bool close = !keep_alive_ || (app_.stopping && !RequestArriving());
    response_.keep_alive(!close);

    std::string_view body = answer.Body();
    bool bodiless_status = status < 200 || status == 204 || status == 304;
    if (bodiless_status) {
      body = {};
    } else {
      response_.content_length(body.size());
    }
    auto& out = response_.body();
    out.data = (is_head_ || body.empty()) ? nullptr : const_cast<char*>(body.data());
    out.size = (is_head_ || body.empty()) ? 0 : body.size();
    out.more = false;

    stream_.expires_after(app_.options.write_timeout);
    http::async_write(stream_, response_, [self = shared_from_this(), close](beast::error_code ec, size_t) {
      self->OnWrite(ec, close);
    });
  }

  void OnWrite(beast::error_code ec, bool close) {
    if (ec) return Close();
    if (!close) return ReadHeader();
    if (lingering_) return LingerClose();
    Close();
  }

  // After refusing a request whose rest may still be arriving: stop sending and
  // drain what the client sends for a moment, so the refusal is not lost to a
  // reset caused by unread data.
  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    state_ = State::Reading;
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  App::Impl& app_;
  Loop& loop_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
        OnChunkHeader(size, extensions, ec);
      };
  std::uint64_t chunk_bytes_ = 0;
  size_t empty_line_bytes_ = 0;  // empty lines skipped before the current request
  http::response<http::buffer_body> response_;
  Context ctx_;
  std::string peer_ip_;
  State state_ = State::Reading;
  std::chrono::steady_clock::time_point received_;  // when the request in hand was read
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool lingering_ = false;
  char drain_[1024];
};

}  // namespace

bool App::Impl::IsPreflight(const Context& ctx) const {
  return ctx.request.verb == Method::Options && ctx.request.Header("Origin") &&
         ctx.request.Header("Access-Control-Request-Method");
}

bool App::Impl::OriginAllowed(std::string_view origin) const {
  const auto& allowed = options.cors.allowed_origins;
  if (allowed.empty()) return true;
  for (const auto& o : allowed) {
    if (o == "*" || o == origin) return true;
  }
  return false;
}

void App::Impl::AnswerPreflight(Context& ctx) const {
  ctx.response.Clear();
  ctx.response.status = 204;
  ctx.response.AddHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  std::string_view origin = *ctx.request.Header("Origin");
  if (!OriginAllowed(origin)) return;
  const CorsOptions& cors = options.cors;
  ctx.response.AddHeader("Access-Control-Allow-Origin", std::string(origin));
  if (cors.allow_credentials) ctx.response.AddHeader("Access-Control-Allow-Credentials", "true");
  ctx.response.AddHeader("Access-Control-Allow-Methods", cors.allow_methods);
  if (!cors.allow_headers.empty()) ctx.response.AddHeader("Access-Control-Allow-Headers", cors.allow_headers);
}

void App::Impl::AddCorsHeaders(Context& ctx) const {
  auto origin = ctx.request.Header("Origin");
  if (!origin) return;
  ctx.response.AddHeader("Vary", "Origin");
  if (!OriginAllowed(*origin)) return;
  ctx.response.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
  if (options.cors.allow_credentials) ctx.response.SetHeader("Access-Control-Allow-Credentials", "true");
}

bool App::Impl::Plan(Context& ctx) {
  if (options.cors.enabled && IsPreflight(ctx)) return true;
  return router.Plan(ctx);
}

void App::Impl::Handle(Context& ctx) noexcept {
  auto fail = [&](const char* what) noexcept {
    try {
      log::Error("[http] handler failed", {{"app", options.name},
                                           {"method", ctx.request.method},
                                           {"path", ctx.request.path},
                                           log::Err(what)});
      ctx.response.Clear();
      ctx.response.SendStatus(500);
    } catch (...) {
      ctx.response.status = 500;
    }
  };
  try {
    if (options.cors.enabled && IsPreflight(ctx)) {
      AnswerPreflight(ctx);
      return;
    }
    router.Dispatch(ctx);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  if (options.cors.enabled) {
    try {
      AddCorsHeaders(ctx);
    } catch (...) {
    }
  }
}

void App::Impl::Answered(const Context& ctx, std::chrono::steady_clock::time_point received) noexcept {
  if (!options.on_answer) return;
  try {
    options.on_answer(ctx, std::chrono::steady_clock::now() - received);
  } catch (...) {
  }
}

void App::Impl::Accept() {
  Loop& loop = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(loop.ioc, [this, &loop](beast::error_code ec, tcp::socket socket) {
    // A connection accepted just before the listener closed is still served.
    if (!ec) Serve(loop, std::move(socket));
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      log::Warn("[http] accept failed", {{"app", options.name}, log::Err(ec.message())});
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code wec) {
        if (!wec && !stopping) Accept();
      });
      return;
    }
    Accept();
  });
}

void App::Impl::Serve(Loop& loop, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(*this, loop, std::move(socket));
  asio::post(loop.ioc, [connection = std::move(connection)] { connection->Start(); });
}

void App::Impl::CloseListener() {
  beast::error_code ec;
  acceptor->non_blocking(true, ec);
  while (!ec) {
    Loop& loop = *loops[next_loop++ % loops.size()];
    tcp::socket socket(loop.ioc);
    acceptor->accept(socket, ec);
    if (!ec) Serve(loop, std::move(socket));
  }
  acceptor->close(ec);
  accept_retry->cancel();
  // Only now: the answers of connections that see it promise no further request.
  stopping = true;
}

void App::Impl::RunLoop(Loop& loop) {
  RequestTimeSlice(kIoThreadSlice);  // refused in some sandboxes: the loop runs as well, a little later
  while (true) {
    try {
      loop.ioc.run();
      break;
    } catch (const std::exception& e) {
      log::Error("[http] event loop failed", {{"app", options.name}, log::Err(e.what())});
    } catch (...) {
      log::Error("[http] event loop failed", {{"app", options.name}, log::Err("unknown exception")});
    }
  }
  utils::MutexLock lock(mutex);
  ++loops_ended;
  changed.NotifyAll();
}

// Splits "host:port", "[v6]:port" or ":port"; none when malformed.
static std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::pair{host.empty() ? std::string("0.0.0.0") : std::string(host), std::string(port)};
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() {
  bool running;
  {
    utils::MutexLock lock(impl_->mutex);
    running = impl_->listening && !impl_->shutdown_started;
  }
  if (running) Shutdown(std::chrono::seconds(1));
}

Router& App::routes() { return impl_->router; }
const AppOptions& App::options() const { return impl_->options; }
uint16_t App::port() const { return impl_->port; }

Result<void> App::Listen(std::string_view address) {
  Impl& d = *impl_;
  std::string context = "listen tcp " + std::string(address);
  utils::MutexLock lock(d.mutex);
  if (d.listening || d.shutdown_started) return Fail(context, Error{"already listening or shut down"});
  if (d.router.error()) return std::unexpected(*d.router.error());
  auto host_port = SplitHostPort(address);
  if (!host_port) return Fail(context, Error{"malformed address"});

  size_t count = d.options.io_threads != 0 ? d.options.io_threads : std::min<size_t>(4, utils::UsableProcessors());
  for (size_t i = 0; i < count; ++i) d.loops.push_back(std::make_unique<Loop>());
  auto undo = [&](std::string_view step, const beast::error_code& ec) {
    d.acceptor.reset();
    d.loops.clear();
    return Fail(context, Error{std::string(step) + ": " + ec.message()});
  };

  beast::error_code ec;
  tcp::resolver resolver(d.loops[0]->ioc);
  auto endpoints = resolver.resolve(host_port->first, host_port->second, tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) return undo("lookup", ec);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  d.acceptor.emplace(d.loops[0]->ioc);
  if (d.acceptor->open(endpoint.protocol(), ec)) return undo("socket", ec);
  d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (d.acceptor->bind(endpoint, ec)) return undo("bind", ec);
  if (d.acceptor->listen(asio::socket_base::max_listen_connections, ec)) return undo("listen", ec);
  d.port = d.acceptor->local_endpoint(ec).port();
  d.accept_retry.emplace(d.loops[0]->ioc);

  WorkerPoolOptions pool;
  pool.core_threads = d.options.core_workers != 0 ? d.options.core_workers
                                                  : std::max<size_t>(4, utils::UsableProcessors());
  pool.max_threads = d.options.workers;
  pool.core_threads = std::min(pool.core_threads, std::max<size_t>(pool.max_threads, 1));
  pool.queue_capacity = d.options.worker_queue;
  pool.after_task = d.options.after_handler;
  pool.cpus = HandlerProcessors(count);
  d.pool = std::make_unique<WorkerPool>(pool);
  d.loop_threads.emplace("http io", d.loops.size());
  for (auto& loop : d.loops) {
    loop->guard.emplace(asio::make_work_guard(loop->ioc));
    // A thread per loop, so none is refused.
    (void)d.loop_threads->Submit([&d, l = loop.get()] { d.RunLoop(*l); });
  }
  asio::post(d.loops[0]->ioc, [&d] { d.Accept(); });
  d.listening = true;
  return {};
}

void App::Wait() {
  utils::MutexLock lock(impl_->mutex);
  impl_->changed.Wait(lock, [&]() REQUIRES(impl_->mutex) { return impl_->shutdown_done; });
}

bool App::Shutdown(std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  {
    utils::MutexLock lock(d.mutex);
    if (d.shutdown_started) {
      d.changed.Wait(lock, [&]() REQUIRES(d.mutex) { return d.shutdown_done; });
      return d.shutdown_clean;
    }
    d.shutdown_started = true;
    if (!d.listening) {
      d.shutdown_done = true;
      d.changed.NotifyAll();
      return true;
    }
  }
  // The listener closes first, so a request sent before it did has arrived by
  // the time its connection is looked at. The second post runs after the
  // handler of an accept the closing ended, which may still start a connection.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto listener_closed = std::make_shared<std::promise<void>>();
  asio::post(d.loops[0]->ioc, [&d, listener_closed] {
    d.CloseListener();
    asio::post(d.loops[0]->ioc, [listener_closed] { listener_closed->set_value(); });
  });
  listener_closed->get_future().wait_until(deadline);
  // Idle kept-alive connections stay open for the grace: a request a client sent
  // before it could see the shutdown is still answered (with "Connection: close").
  std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + d.options.idle_grace));
  d.grace_over = true;
  for (auto& loop : d.loops) {
    asio::post(loop->ioc, [l = loop.get()] {
      for (Connection* connection : l->connections) connection->CloseIfIdle();
    });
  }
  // Each loop now ends by itself once its last connection has answered.
  for (auto& loop : d.loops) loop->guard.reset();
  bool clean;
  {
    utils::MutexLock lock(d.mutex);
    clean = d.changed.WaitUntil(lock, deadline, [&]() REQUIRES(d.mutex) { return d.loops_ended == d.loops.size(); });
  }
  if (!clean) {
    for (auto& loop : d.loops) loop->ioc.stop();
  }
  d.loop_threads.reset();  // joins the loops' threads: none is left behind once stopped
  if (!clean) {
    // The loops have ended: closing from here races with nothing.
    for (auto& loop : d.loops) {
      for (Connection* connection : loop->connections) connection->Close();
    }
    log::Warn("[http] shutdown limit reached, open connections closed", {{"app", d.options.name}});
  }
  d.pool->Stop();
  if (clean) d.pool->Join();
  {
    utils::MutexLock lock(d.mutex);
    d.shutdown_done = true;
    d.shutdown_clean = clean;
  }
  d.changed.NotifyAll();
  return clean;
}

}  // namespace quelta::httpserver
