/*
 * Works out how many processors the process can use by taking the smaller of two limits. The
 * affinity mask gives the first count; the second comes from the cpu.max files of the process's
 * cgroup and its ancestors, each parsed by ProcessorsOfCpuMax. A file that gives no quota sets no
 * bound. The result is computed once and kept for the life of the process.
 */
#include "pkg/utils/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quelta::utils {
namespace {

std::size_t AffinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    // A failed call or an empty mask falls through to the machine's count, which the standard lets
    // be 0, hence the floor of 1.
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened yields empty text, which ProcessorsOfCpuMax reads as no quota.
  text << in.rdbuf();
  return text.str();
}

// The smallest quota on the way from this process's cgroup up to the root.
std::optional<std::size_t> CgroupQuotaProcessors() {
  std::istringstream self(ReadFile("/proc/self/cgroup"));
  std::string line, path;
  while (std::getline(self, line)) {
    if (line.starts_with("0::")) path = line.substr(3);  // the unified (v2) hierarchy's line
  }
  std::optional<std::size_t> smallest;
  while (!path.empty() && path.front() == '/') {
    if (auto quota = ProcessorsOfCpuMax(ReadFile("/sys/fs/cgroup" + path + "/cpu.max"))) {
      smallest = smallest ? std::min(*smallest, *quota) : *quota;
    }
    // The root is looked at before the loop ends: "/a/b" is followed by "/a" and then "/".
    if (path == "/") break;
    auto slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  return smallest;
}

}  // namespace

std::optional<std::size_t> ProcessorsOfCpuMax(std::string_view cpuMax) {
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = cpuMax.substr(0, space);
  std::string_view period_text = cpuMax.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) period_text.remove_suffix(1);
  std::size_t quota = 0, period = 0;
  auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  if (q.ec != std::errc{} || q.ptr != quota_text.data() + quota_text.size()) return std::nullopt;
  if (p.ec != std::errc{} || p.ptr != period_text.data() + period_text.size() || period == 0) return std::nullopt;
  // Rounds up; the floor of 1 matters for a quota of 0, where 99999 / 100000 gives 0.
  return std::max<std::size_t>(1, (quota + period - 1) / period);
}

std::size_t UsableProcessors() {
  static const std::size_t processors = [] {
    std::size_t count = AffinityProcessors();
    if (auto quota = CgroupQuotaProcessors()) count = std::min(count, *quota);
    return std::max<std::size_t>(count, 1);
  }();
  return processors;
}

}  // namespace quelta::utils
