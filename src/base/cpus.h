// How many processors this process may use: the CPUs of its affinity mask, lowered to the CPU
// quota of its cgroup (cpu.max, cgroup v2, the tightest on the way to the root) where one is set.
// Thread pools are sized from it rather than from the host's processor count, which a process
// held to a few cores (taskset, a container, a systemd CPUQuota) would oversubscribe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vt::base {

// The processors this process may use, at least 1. Read once and kept: the affinity and the
// quota are taken as they are at the first call.
size_t UsableCpus();

// The CPUs a cpu.max text allows ("max 100000" none: nullopt; "150000 100000": 2, rounded up).
std::optional<size_t> CpusOfQuota(std::string_view cpu_max);

// The cgroup v2 path of a /proc/self/cgroup text ("0::/system.slice/x.service"), or nullopt.
std::optional<std::string_view> UnifiedCgroupPath(std::string_view proc_cgroup);

}  // namespace vt::base
