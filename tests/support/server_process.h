#pragma once
// The real `quelta server` as a child process, for end-to-end tests.
//
// Each ServerProcess gets a fresh database of its own on the private cluster, free
// loopback ports for both listeners, a default user with a known password and a fixed
// JWT signing key, so tests can log in and also forge tokens. The program's output goes
// to a log file that tests print when they fail. Not thread-safe; one per test suite.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/test_database.h"

namespace quelta::testing {

class ServerProcess {
 public:
  static constexpr const char* kUsername = "admin";
  static constexpr const char* kPassword = "e2e-password-1";
  // 32 bytes as hex: the value of the signing-key setting.
  static constexpr const char* kJwtSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  // Starts the server with the settings above plus `settings` (QUELTA_* names; a setting
  // given here wins) and waits until both listeners answer. Throws std::runtime_error
  // with the log when it does not come up.
  explicit ServerProcess(std::map<std::string, std::string> settings = {});
  // The same on `database`, which other servers may share (several servers on one
  // database); it is dropped when its last user lets go of it.
  ServerProcess(std::shared_ptr<TestDatabase> database, std::map<std::string, std::string> settings = {});
  // Kills a server that is still running.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "http://127.0.0.1:PORT" of the admin and the inbound listener.
  const std::string& AdminUrl() const { return admin_url_; }
  const std::string& InboundUrl() const { return inbound_url_; }
  // The server's database, for reading and arranging rows directly.
  const TestDatabase& Database() const { return *db_; }
  std::shared_ptr<TestDatabase> SharedDatabase() const { return db_; }
  // The signing key itself (the bytes kJwtSecretHex stands for).
  static std::string JwtSecretBytes();

  // The program's output so far.
  std::string Log() const;
  // Whether the program is still running.
  bool Running();
  // Stops the program with SIGTERM and waits for it; gives its exit status (128 + the
  // signal when killed, -1 when it had to be killed after 30 seconds).
  int Stop();
  // Kills the program with SIGKILL and waits for it; gives its exit status (137).
  int Kill();
  // Starts the program again on the same database after Stop or Kill, with the same
  // settings and new ports; throws like the constructor when it does not come up.
  void Restart();
  // The program's process id while it runs.
  pid_t Pid() const { return pid_; }

 private:
  // Starts the program once; false when it ended before both listeners answered.
  bool Launch(const std::map<std::string, std::string>& settings);

  std::shared_ptr<TestDatabase> db_;
  std::map<std::string, std::string> settings_;
  std::string log_path_;
  size_t log_offset_ = 0;  // where the output of the latest start begins
  std::string admin_url_;
  std::string inbound_url_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace quelta::testing
