/*
 * Runs the server binary as a child process and follows it from start-up to exit. Restart makes up
 * to five attempts through Launch, which picks ports, builds the environment, forks and waits for
 * readiness. pid_ and status_ carry the child's state between calls: a negative status_ with a
 * positive pid_ means that it has not been reaped yet. Running, Stop and Kill record the exit
 * status, and the log file gathers the output of successive starts.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelta::testing {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago. Another process may take it before the
// server binds it; the caller then starts again with new ports.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back; a
  // failure gives 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// An accepted TCP connection is enough; no request is sent.
bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Uses the shell's convention: exit code 3 stays 3, while SIGKILL (9) gives 137.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::string TempLogPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quelta-e2e-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
  // The file it creates must exist before the child opens it, as that open does not create one.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("cannot create a log file");
  ::close(fd);
  return buf.data();
}

}  // namespace

std::string ServerProcess::JwtSecretBytes() {
  std::string hex = kJwtSecretHex, out;
  // Two hex digits make one byte: "ff" becomes 255.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

ServerProcess::ServerProcess(std::map<std::string, std::string> settings)
    : ServerProcess(std::make_shared<TestDatabase>(), std::move(settings)) {}

ServerProcess::ServerProcess(std::shared_ptr<TestDatabase> database, std::map<std::string, std::string> settings)
    : db_(std::move(database)), settings_(std::move(settings)), log_path_(TempLogPath()) {
  Restart();
}

void ServerProcess::Restart() {
  // A port taken by someone else between our probe and the server's bind ends the run
  // at once; a few new tries with other ports get past that.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Earlier starts share this log, so searches begin here; an old ready line would otherwise
    // pass for the new server's.
    log_offset_ = Log().size();
    if (Launch(settings_)) return;
    // Other failures would recur with new ports, so they end the attempts at once.
    if (Log().find("HTTP server error", log_offset_) == std::string::npos) break;
  }
  throw std::runtime_error("quelta server did not come up (status " + std::to_string(status_) + "):\n" + Log());
}

ServerProcess::~ServerProcess() {
  // The pid_ test matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(log_path_.c_str());
}

bool ServerProcess::Launch(const std::map<std::string, std::string>& settings) {
  const int admin = FreePort();
  int inbound = FreePort();
  while (inbound == admin) inbound = FreePort();
  admin_url_ = "http://127.0.0.1:" + std::to_string(admin);
  inbound_url_ = "http://127.0.0.1:" + std::to_string(inbound);

  auto p = db_->params();
  // The child gets just this environment, so variables of the test run do not leak in, apart from
  // PGPASSWORD, which is passed on under another name.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/tmp"},
      {"TZ", "UTC"},
      {"QUELTA_DB_HOST", p.at("host")},
      {"QUELTA_DB_PORT", p.at("port")},
      {"QUELTA_DB_USER", p.at("user")},
      {"QUELTA_DB_NAME", p.at("dbname")},
      {"QUELTA_DB_PASSWORD", std::getenv("PGPASSWORD") ? std::getenv("PGPASSWORD") : "unused"},
      {"QUELTA_DB_SSLMODE", "disable"},
      {"QUELTA_LISTEN_ADDRESS_ADMIN", "127.0.0.1:" + std::to_string(admin)},
      {"QUELTA_LISTEN_ADDRESS_INBOUND", "127.0.0.1:" + std::to_string(inbound)},
      {"QUELTA_CREATE_DEFAULT_USER", "true"},
      {"QUELTA_DEFAULT_USERNAME", kUsername},
      {"QUELTA_DEFAULT_PASSWORD", kPassword},
      {"QUELTA_JWT_SIGNING_SECRET", kJwtSecretHex},
      {"QUELTA_TELEMETRY_MODE", "disabled"},
      {"QUELTA_LOG_LEVEL", "DEBUG"},
  };
  for (const auto& [k, v] : settings) env[k] = v;
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);

  // These pointers refer into env_lines, which must not change before execve. All of it is built
  // before the fork because allocating in the child of a threaded process can deadlock.
  std::vector<char*> envp;
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = QUELTA_BINARY, command = "server";
  std::vector<char*> argv = {binary.data(), command.data(), nullptr};

  // Reset before the fork, or Running would take the previous run's status for this one's.
  status_ = -1;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier starts. If execve fails, _exit ends the child with 127
    // without running the parent's exit handlers.
    int log = ::open(log_path_.c_str(), O_WRONLY | O_APPEND);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Notices an early exit, such as a lost port, within about 20 ms instead of waiting out the 60
    // seconds.
    if (!Running()) return false;
    // Signals are taken over only once the start-up has finished, just after it logs
    // that it is ready; a SIGTERM before that would end it without its shutdown.
    if (Answers(admin) && Answers(inbound) && Log().find("ready to flow", log_offset_) != std::string::npos) {
      std::this_thread::sleep_for(100ms);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  Stop();
  return false;
}

std::string ServerProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ServerProcess::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int wait_status = 0;
  // WNOHANG returns 0 while the child runs. Once it is reaped its status is gone from the kernel,
  // so it is kept in status_.
  if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return true;
  status_ = StatusOf(wait_status);
  return false;
}

int ServerProcess::Stop() {
  // A repeated Stop, or one after a crash, returns the recorded status and sends no signal.
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  status_ = -1;
  // Clearing the pid leaves nothing for the destructor or a later Stop to signal.
  pid_ = -1;
  return -1;
}

int ServerProcess::Kill() {
  // A server that has already ended keeps its own exit status, so the result is not necessarily
  // 137.
  if (!Running()) return status_;
  ::kill(pid_, SIGKILL);
  int wait_status = 0;
  ::waitpid(pid_, &wait_status, 0);
  status_ = StatusOf(wait_status);
  return status_;
}

}  // namespace quelta::testing
