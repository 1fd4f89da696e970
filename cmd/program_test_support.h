#pragma once
// Test helpers that run the real quelta program: with pipes, or on a pseudo-terminal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quelta::cmd::testing {

// What a finished run gave.
struct Outcome {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

inline int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// The child's environment: a plain one plus `env`, so that the caller's QUELTA_ variables
// never leak into a test.
inline std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out = {"PATH=/usr/bin:/bin", "HOME=/tmp", "TZ=UTC"};
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] inline void ExecQuelta(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  std::vector<char*> argv = {const_cast<char*>(QUELTA_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(QUELTA_BINARY, argv.data(), envp.data());
  ::_exit(127);
}

// Runs quelta with `args` and `env`, standard input from a file holding `input` (from
// /dev/null when it is empty), and collects both outputs until it ends.
inline Outcome RunQuelta(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::vector<std::string> child_env = ChildEnv(env);
  char input_path[] = "/tmp/quelta-input.XXXXXX";
  int input_fd = input.empty() ? ::open("/dev/null", O_RDONLY) : ::mkstemp(input_path);
  if (!input.empty()) {
    if (::write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
    ::lseek(input_fd, 0, SEEK_SET);
    ::unlink(input_path);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ExecQuelta(args, child_env);
  }
  ::close(input_fd);
  ::close(out[1]);
  ::close(err[1]);
  Outcome result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
    }
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  result.status = StatusOf(wait_status);
  return result;
}

// A loopback TCP port held in listening state while the object lives, so that a server
// told to listen there fails to bind.
class OccupiedPort {
 public:
  OccupiedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 1);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~OccupiedPort() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// quelta running on a pseudo-terminal, driven like a person at the keyboard.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> child_env = ChildEnv(env);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) ExecQuelta(args, child_env);
  }
  ~PtySession() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` has appeared in the output (true) or the time is up or the
  // program ended (false).
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  void Send(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads the rest of the output and gives the exit status; -1 when the program is still
  // waiting after 30 seconds without output (it is killed then).
  int Finish() {
    while (ReadSome(30000)) {
    }
    int wait_status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        status_ = StatusOf(wait_status);
        return status_;
      }
      ::usleep(100000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status, 0);
    status_ = -1;
    return status_;
  }

  const std::string& Output() const { return seen_; }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[1024];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string seen_;
};

}  // namespace quelta::cmd::testing
