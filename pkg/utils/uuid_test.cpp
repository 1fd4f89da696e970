#include "pkg/utils/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace quelta::utils {
namespace {

// Ids come from a per-thread batch of random bytes: a forked child must not
// hand out the ids its parent holds ready.
TEST(Uuid, ForkedChildDoesNotRepeatTheParentsNextIds) {
  (void)NewUuid();  // the parent now holds a batch
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = NewUuid();
    ssize_t n = write(pipeFds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  char buf[36];
  ssize_t got = read(pipeFds[0], buf, sizeof buf);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(buf, 36), NewUuid());
}

// Version-7 ids carry their time's milliseconds first: later ids sort after
// earlier ones, and ids of one millisecond still differ.
TEST(Uuid, TimeOrderedIdsSortByTimeAndCarryTheirVersion) {
  const TimePoint t0{std::chrono::milliseconds(1765000000123)};
  const std::string a = NewTimeOrderedUuid(t0), b = NewTimeOrderedUuid(t0);
  const std::string later = NewTimeOrderedUuid(t0 + std::chrono::milliseconds(1));
  EXPECT_EQ(a.substr(0, 13), "019af232-b27b") << a;  // 1765000000123 ms in hex, 48 bits
  EXPECT_EQ(a[14], '7') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_LT(a, later);
  EXPECT_LT(b, later);
  EXPECT_TRUE(IsUuid(a));
}

}  // namespace
}  // namespace quelta::utils
