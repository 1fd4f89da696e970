// The suite's plumbing: the summary table, the server under test and raw connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <pqxx/pqxx>
#include <stdexcept>

#include "tests/reliability/reliability.h"

namespace quelta::reliability {

// The row is printed before it is moved into rows_, since the move may leave its strings empty.
// Print later reads the stored rows for the closing table.
void Summary::Add(Row row) {
  std::printf("  %-5s %-10s %-44s %s\n", row.held ? "ok" : "FAIL", row.section.c_str(), row.item.c_str(),
              row.figures.c_str());
  // Standard output is block-buffered when it goes to a pipe or file; flushing here shows finished
  // rows even if a later section hangs or crashes.
  std::fflush(stdout);
  rows_.push_back(std::move(row));
}

// Gives back the number of failing rows, so zero means that the whole run held; an empty summary
// also gives zero.
int Summary::Print() const {
  int failing = 0;
  std::printf("\n%-10s | %-44s | %-48s | %-30s | %s\n", "section", "item", "figures", "expected", "result");
  std::printf("%s\n", std::string(150, '-').c_str());
  for (const Row& r : rows_) {
    std::printf("%-10s | %-44s | %-48s | %-30s | %s\n", r.section.c_str(), r.item.c_str(), r.figures.c_str(),
                r.expected.c_str(), r.held ? "ok" : "FAILING");
    if (!r.held) ++failing;
  }
  std::printf("\n%zu rows, %d failing\n", rows_.size(), failing);
  return failing;
}

namespace {

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

}  // namespace

// Starts the server, then logs in, because Api needs the session token for its bearer header. A
// failed log-in throws, so a constructed Target holds a token.
Target::Target(std::map<std::string, std::string> settings) {
  // emplace leaves an existing key alone, so a caller's own log level wins over INFO. Either one
  // in turn replaces the DEBUG default that ServerProcess sets.
  settings.emplace("QUELTA_LOG_LEVEL", "INFO");
  server = std::make_unique<testing::ServerProcess>(settings);
  Json login = {{"username", testing::ServerProcess::kUsername}, {"password", testing::ServerProcess::kPassword}};
  HttpResponse r = Admin("POST", "/api/public/authenticate", {{"Content-Type", "application/json"}}, login.dump());
  // With exceptions turned off, an unparsable body gives a discarded value, which fails the
  // is_object test below and is reported with its status and text.
  Json answer = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || !answer.is_object() || !answer.contains("token"))
    throw std::runtime_error("log-in failed: " + std::to_string(r.status) + " " + r.body);
  token = answer["token"];
}

HttpResponse Target::Admin(const std::string& method, const std::string& path, const HttpHeaders& headers,
                           const std::string& body) const {
  return testing::Http(method, server->AdminUrl() + path, headers, body);
}

HttpResponse Target::Inbound(const std::string& method, const std::string& path, const HttpHeaders& headers,
                             const std::string& body) const {
  return testing::Http(method, server->InboundUrl() + path, headers, body);
}

// A null `body` sends neither a body nor a Content-Type header; any other value, even an empty
// object, is sent as JSON.
HttpResponse Target::Api(const std::string& method, const std::string& path, const Json& body) const {
  HttpHeaders headers = {{"Authorization", "Bearer " + token}};
  if (body.is_null()) return Admin(method, "/api/admin" + path, headers);
  headers.push_back({"Content-Type", "application/json"});
  return Admin(method, "/api/admin" + path, headers, body.dump());
}

// The order matters: the create call yields the id that activation and the webhook both need. A
// step with an unexpected status throws, so no load is run against a half-built flow.
std::string Target::Webhook(const std::string& key, const Json& flow) const {
  HttpResponse created = Api("POST", "/flow", Json{{"name", flow["name"]}, {"definition", flow}});
  if (created.status != 201) throw std::runtime_error("flow create failed: " + created.body);
  std::string id = Json::parse(created.body)["id"];
  HttpResponse active = Api("GET", "/flow/activate/" + id);
  if (active.status != 200) throw std::runtime_error("flow activation failed: " + active.body);
  WebhookOf(key, id);
  return id;
}

void Target::WebhookOf(const std::string& key, const std::string& flow_id) const {
  HttpResponse hook = Api("POST", "/webhooks", Json{{"key", key}, {"flow_id", flow_id}, {"auth_token", ""}, {"output", "flow"}});
  if (hook.status != 201) throw std::runtime_error("webhook create failed: " + hook.body);
}

int Target::AdminPort() const { return PortOf(server->AdminUrl()); }
int Target::InboundPort() const { return PortOf(server->InboundUrl()); }

// The second number in statm is the resident size in pages: 2560 pages of 4096 bytes give 10 MiB.
// If the process is gone the file cannot be read and the result is 0.
double Target::RssMiB() const {
  std::ifstream statm("/proc/" + std::to_string(server->Pid()) + "/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Opens a connection per call and returns the first column of the first row as text, so numbers
// need converting by the caller. The query must yield at least one row.
std::string Target::SqlValue(const std::string& sql) const {
  pqxx::connection c(server->Database().connection_string());
  pqxx::nontransaction w(c);
  return w.exec(sql)[0][0].c_str();
}

// Sends `pieces` one by one over a single connection and collects whatever comes back, which
// allows split, slow or malformed requests that an HTTP client would not send.
RawAnswer RawExchange(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                      std::chrono::milliseconds wait) {
  RawAnswer out;
  auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    out.closed = true;
    return out;
  }
  std::string received;
  char buf[65536];
  // Reads what is there (without waiting longer than `ms`); false once the server closed.
  auto drain = [&](int ms) {
    // Only the first poll may last the full `ms`; once data has come, 50 ms of silence ends the
    // read. With 2000, an answer arriving after 300 ms returns at about 350 ms.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received.append(buf, static_cast<size_t>(n));
      ms = std::min(ms, 50);
    }
    return true;
  };
  bool open = true;
  for (size_t i = 0; i < pieces.size() && open; ++i) {
    // The pause between pieces is spent reading, so a server that answers and closes early is
    // noticed and the remaining pieces are not sent.
    if (i > 0 && gap.count() > 0) open = drain(static_cast<int>(gap.count()));
    size_t sent = 0;
    while (open && sent < pieces[i].size()) {
      // send may accept just part of a piece, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; otherwise SIGPIPE would end the test program.
      ssize_t n = ::send(fd, pieces[i].data() + sent, pieces[i].size() - sent, MSG_NOSIGNAL);
      if (n <= 0) open = false;
      else sent += static_cast<size_t>(n);
    }
  }
  // Closes the sending half only: the server sees the end of the input while its answer can still
  // be read.
  if (open) ::shutdown(fd, SHUT_WR);
  // drain stands first so that it runs even after a failed send and picks up an answer sent before
  // the close.
  out.closed = !drain(static_cast<int>(wait.count())) || !open;
  ::close(fd);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (size_t at = received.find("HTTP/1."); at != std::string::npos; at = received.find("HTTP/1.", at + 1)) {
    // The status code takes bytes 9 to 11 of "HTTP/1.1 200", so a status line cut off before byte
    // 12 is not counted as an answer.
    if (at + 12 > received.size()) break;
    // The first answer sets the status; later ones on the same connection just raise the count.
    if (out.answers++ == 0) out.status = std::atoi(received.c_str() + at + 9);
  }
  return out;
}

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size()))) ;
  return samples[std::min(samples.size() - 1, index == 0 ? 0 : index - 1)];
}

// The map's order puts status 0, a call without an answer, first: {0: 1, 200: 5} becomes "none×1
// 200×5".
std::string CountsText(const std::map<int, int>& counts) {
  std::string out;
  for (const auto& [status, n] : counts) {
    if (!out.empty()) out += " ";
    out += (status == 0 ? std::string("none") : std::to_string(status)) + "×" + std::to_string(n);
  }
  return out.empty() ? "-" : out;
}

}  // namespace quelta::reliability
