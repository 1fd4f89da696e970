#include "cmd/credentials.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

namespace quelta::cmd {
namespace {

// Reads one line from standard input byte by byte, so that nothing after the line end
// is taken from the terminal before echo is switched off. Fails with "EOF" when the
// input ends before a line end.
Result<std::string> ReadLine() {
  std::string line;
  char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) return Fail("EOF");
    if (c == '\n') return line;
    line += c;
  }
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

// The terminal settings to put back when an interrupt arrives while echo is off.
struct termios saved_terminal;
volatile std::sig_atomic_t echo_off = 0;

void RestoreAndRaise(int sig) {
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Prints the prompt and reads a line from the terminal on standard input with echo turned
// off. Echo goes off before the prompt appears, so nothing typed after it is ever shown,
// and without discarding what was typed ahead.
Result<std::string> ReadPassword(const char* prompt) {
  if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    int err = errno;
    std::cout << prompt << std::flush;
    // A pipe or a file: the password is only ever read without echo, from a terminal.
    if (err == ENOTTY) return Fail("the password must be typed at a terminal (standard input is not one)");
    return Fail(std::strerror(err));
  }
  struct termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  auto old_int = std::signal(SIGINT, RestoreAndRaise);
  auto old_term = std::signal(SIGTERM, RestoreAndRaise);
  echo_off = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    echo_off = 0;
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    return Fail(std::strerror(errno));
  }
  std::cout << prompt << std::flush;
  auto line = ReadLine();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  echo_off = 0;
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  return line;
}

}  // namespace

Result<Credentials> AskCredentials() {
  std::cout << "Enter Username (min 5 chars): " << std::flush;
  auto name = ReadLine();
  if (!name) return std::unexpected(name.error());
  Credentials c;
  c.username = Trim(*name);
  if (c.username.size() < 5) return Fail("username should be at least 5 characters");

  auto password = ReadPassword("Enter Password (5-255 chars): ");
  if (!password) return std::unexpected(password.error());
  c.password = Trim(*password);
  if (c.password.size() < 5 || c.password.size() > 255) {
    return Fail("password should be 5-255 characters");
  }
  return c;
}

}  // namespace quelta::cmd
