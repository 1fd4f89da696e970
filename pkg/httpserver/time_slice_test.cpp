// Time slices: the request itself, and the server's I/O threads that make it.

#include "pkg/httpserver/time_slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pkg/httpserver/app.h"

namespace quelta::httpserver {
namespace {

using namespace std::chrono_literals;

// The thread's slice in nanoseconds, as /proc shows it; none on kernels that
// do not show it.
std::optional<long> SliceNs(const std::string& tid) {
  std::ifstream sched("/proc/self/task/" + tid + "/sched");
  std::string line;
  while (std::getline(sched, line)) {
    if (line.starts_with("se.slice")) return std::stol(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

std::string OwnTid() { return std::to_string(gettid()); }

TEST(TimeSliceTest, ShortensTheSliceAndKeepsTheNiceValue) {
  if (!SliceNs(OwnTid())) GTEST_SKIP() << "this kernel shows no time slices";
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, gettid(), 3), 0);
    EXPECT_TRUE(RequestTimeSlice(100us));
    EXPECT_EQ(SliceNs(OwnTid()), 100000);
    EXPECT_EQ(getpriority(PRIO_PROCESS, gettid()), 3);
  }).join();
}

TEST(TimeSliceTest, TheServersIoThreadsAskForShortSlices) {
  if (!SliceNs(OwnTid())) GTEST_SKIP() << "this kernel shows no time slices";
  AppOptions options;
  options.io_threads = 3;
  App app(options);
  ASSERT_TRUE(app.Listen("127.0.0.1:0").has_value());
  int short_sliced = 0;
  for (int wait = 0; wait < 200 && short_sliced < 3; ++wait) {  // the loops start on their own threads
    std::this_thread::sleep_for(5ms);
    short_sliced = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (SliceNs(task.path().filename().string()) == 100000) ++short_sliced;
    }
  }
  EXPECT_EQ(short_sliced, 3);  // the loops, not the workers
  EXPECT_TRUE(app.Shutdown(1s));
}

}  // namespace
}  // namespace quelta::httpserver
