// Waiting for the end of a server run: signals and a shutdown the server began itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/server_runtime.h"

namespace quelta::cmd {
namespace {

// A server that records its shutdown reasons; its shutdown completes at once.
struct FakeServer {
  std::mutex mu;
  std::condition_variable cv;
  bool complete = false;
  std::vector<std::string> reasons;

  ServerRuntime Runtime(Result<void> start = {}) {
    return ServerRuntime{
        [start] { return start; },
        [this](const std::string& reason) {
          std::lock_guard lock(mu);
          reasons.push_back(reason);
          complete = true;
          cv.notify_all();
        },
        [this] {
          std::unique_lock lock(mu);
          cv.wait(lock, [this] { return complete; });
        }};
  }
};

TEST(StartAndWait, SignalsShutDownWithTheirNamesAndEndWithZero) {
  for (auto [sig, reason] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"},
                             std::pair{SIGHUP, "hangup"}}) {
    FakeServer fake;
    ServerRuntime runtime = fake.Runtime();
    std::thread sender([sig = sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), sig);
    });
    EXPECT_EQ(StartAndWait(runtime), 0);
    sender.join();
    EXPECT_EQ(fake.reasons, std::vector<std::string>{reason});
  }
}

// A signal that arrives while the server starts (or the moment it reports ready) is
// handled once the start returns instead of ending the process with the default action.
TEST(StartAndWait, SignalDuringStartShutsDownAfterTheStart) {
  FakeServer fake;
  ServerRuntime runtime = fake.Runtime();
  runtime.Start = [] {
    ::kill(::getpid(), SIGTERM);
    return Result<void>{};
  };
  EXPECT_EQ(StartAndWait(runtime), 0);
  EXPECT_EQ(fake.reasons, std::vector<std::string>{"terminated"});
}

TEST(StartAndWait, ShutdownBegunByTheServerEndsWithOne) {
  FakeServer fake;
  ServerRuntime runtime = fake.Runtime();
  std::thread listener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime.ShutdownLocking("admin HTTP server error");
  });
  EXPECT_EQ(StartAndWait(runtime), 1);
  listener.join();
  EXPECT_EQ(fake.reasons, std::vector<std::string>{"admin HTTP server error"});
}

TEST(StartAndWaitDeathTest, FailedStartShutsDownThenIsFatal) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the death test reads standard error; the log writes to standard output
        FakeServer fake;
        ServerRuntime runtime = fake.Runtime(Fail("cannot start, no instance ID"));
        auto shutdown = runtime.ShutdownLocking;
        runtime.ShutdownLocking = [shutdown](const std::string& reason) {
          std::printf("shutdown: %s\n", reason.c_str());
          shutdown(reason);
        };
        StartAndWait(runtime);
      },
      ::testing::ExitedWithCode(1),
      "shutdown: startup failed\n.* FTL server failed to start error=\"cannot start, no instance "
      "ID\"");
}

}  // namespace
}  // namespace quelta::cmd
