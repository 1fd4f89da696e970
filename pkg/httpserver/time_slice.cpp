#include "pkg/httpserver/time_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace quelta::httpserver {

namespace {

// The kernel's argument of sched_setattr/sched_getattr (glibc 2.36 declares
// no wrapper); for the normal policy, sched_runtime is the time slice.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t sched_policy = 0;
  uint64_t sched_flags = 0;
  int32_t sched_nice = 0;
  uint32_t sched_priority = 0;
  uint64_t sched_runtime = 0;
  uint64_t sched_deadline = 0;
  uint64_t sched_period = 0;
};

}  // namespace

bool RequestTimeSlice(std::chrono::microseconds slice) {
  SchedAttr attr;
  // The call sets the policy and nice value too: keep what the thread has.
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.sched_policy != SCHED_OTHER) return false;
  attr.sched_flags = 0;
  attr.sched_runtime = static_cast<uint64_t>(std::chrono::nanoseconds(slice).count());
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace quelta::httpserver
