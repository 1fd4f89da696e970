#pragma once
// How many processors this process may keep busy, for sizing its thread pools.
// std::thread::hardware_concurrency counts the machine's processors, so a server
// started under taskset or in a container limited to two of eight processors ran
// handlers and loops for eight on two.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quelta::utils {

// The processors of the process's affinity mask (taskset, a container's cpuset),
// bounded by the CPU quota of its cgroup and the cgroup's parents (cgroup v2
// cpu.max, rounded up); at least 1. Read once, at the first call.
std::size_t UsableProcessors();

// The processors a cgroup v2 cpu.max text allows ("150000 100000" -> 2), or none
// for "max ..." (no limit) and for a text that does not read as a quota.
std::optional<std::size_t> ProcessorsOfCpuMax(std::string_view cpuMax);

}  // namespace quelta::utils
