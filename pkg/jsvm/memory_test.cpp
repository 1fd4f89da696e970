// An evaluation's memory limit counts what that evaluation allocates, so
// scripts running together get the answers they get alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/jsvm/jsvm.h"

namespace quelta::jsvm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs `code` on `threads` threads at once, each with a $data of its own and
// the time limit `limit`; gives each run's error text (empty for success).
std::vector<std::string> RunTogether(int threads, const std::string& code,
                                     std::chrono::nanoseconds limit = kScriptTimeLimit) {
  std::vector<std::string> errors(threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      auto data = std::make_shared<ValueMap>();
      auto vm = GetVm();
      if (!vm || !vm->BindMap("$data", data)) {
        errors[t] = "no instance";
        return;
      }
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      auto run = vm->Run(code, limit);
      if (!run) errors[t] = run.error().Interrupted ? "execution time limit exceeded" : run.error().Message;
    });
  }
  for (auto& th : running) th.join();
  return errors;
}

// Seven scripts of 60 MB each: the process grows by far more than the memory
// limit while they run, but none of them comes near it. (Three of them wait
// for a place for large values meanwhile.)
TEST(Memory, ScriptsRunningTogetherAreHeldToTheirOwnUse) {
  const std::string code =
      "const list = []; for (let i = 0; i < 3; i++) { const s = String.fromCharCode(97 + i).repeat(20 << 20); s.indexOf('y'); list.push(s) }"
      " const end = Date.now() + 200; while (Date.now() < end) {} $data.count = list.length";
  // Their time is not what is measured here: the machine may be loaded.
  for (const std::string& error : RunTogether(7, code, 10s)) EXPECT_EQ(error, "");
}

TEST(Memory, AScriptPastTheLimitFailsAlone) {
  for (const char* code : {"const keep = []; for (;;) { const s = 'y'.repeat(16 << 20) + keep.length; s.indexOf('z'); keep.push(s) }",
                           "const keep = []; for (;;) keep.push(new ArrayBuffer(8 << 20))"}) {
    auto errors = RunTogether(1, code, 10s);
    EXPECT_THAT(errors[0], HasSubstr("out of memory")) << code;
  }
  // The next evaluation on the thread starts afresh.
  EXPECT_EQ(RunTogether(1, "$data.ok = 'y'.repeat(1000).length")[0], "");
}

}  // namespace
}  // namespace quelta::jsvm
