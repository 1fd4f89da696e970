// Starting the server and waiting for the end of the run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/exit.h"
#include "cmd/server_runtime.h"
#include "pkg/utils/executor.h"

namespace quelta::cmd {
namespace {

// The write end of the pipe the signal handler reports on; -1 until waiting begins.
volatile sig_atomic_t signal_pipe = -1;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (signal_pipe >= 0) (void)!::write(signal_pipe, &byte, 1);
  errno = saved;
}

// The byte that says the server's shutdown has completed; no signal has number 0.
constexpr unsigned char kShutdownComplete = 0;

}  // namespace

int StartAndWait(ServerRuntime& server) {
  // SIGINT, SIGTERM and SIGHUP, and the end of a shutdown the server began itself, all arrive on
  // one pipe; the first byte read decides. Later signals are taken and have no effect.
  // The handlers are in place before the start, so a signal sent as soon as the server
  // says it is ready (or while it starts) waits in the pipe instead of killing the process.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fatal("unable to wait for signals", std::strerror(errno));
  signal_pipe = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);  // a closed terminal or a supervisor's stop: the same orderly end

  if (auto started = server.Start(); !started) {
    server.ShutdownLocking("startup failed");
    Fatal("server failed to start", started.error().message);
  }

  utils::Executor watcher("shutdown watch", 1);
  const bool watching = watcher.Submit([&server, out = fds[1]] {
    server.WaitShutdownComplete();
    unsigned char byte = kShutdownComplete;
    (void)!::write(out, &byte, 1);
  });
  if (!watching) {
    server.ShutdownLocking("startup failed");
    Fatal("server failed to start", "no thread for the shutdown watch");
  }

  unsigned char first = kShutdownComplete;
  while (::read(fds[0], &first, 1) < 0 && errno == EINTR) {
  }
  int status = 1;
  if (first == SIGINT || first == SIGTERM || first == SIGHUP) {
    server.ShutdownLocking(first == SIGINT ? "interrupt" : first == SIGTERM ? "terminated" : "hangup");
    status = 0;
  }
  watcher.Wait();
  return status;
}

}  // namespace quelta::cmd
