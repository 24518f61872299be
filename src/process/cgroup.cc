#include "process/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace vt::process {
namespace {

constexpr std::string_view kRoot = "morvek";
constexpr int64_t kPeriodMicros = 100000;
constexpr int64_t kMinQuotaMicros = 1000;
// How often a group that is still emptying is tried again.
constexpr auto kEmptyingPace = std::chrono::milliseconds(10);

// Kernel interface files are written in place (never through a temporary and a rename).
base::Status WriteControl(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::OSError("open", path, errno);
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (n < 0) return base::OSError("write", path, err);
  if (static_cast<size_t>(n) != text.size()) return base::Internal("short write to " + path);
  return {};
}

base::Status CheckID(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return base::InvalidArgument("invalid cgroup name");
  }
  return {};
}

// A figure of a /proc file: 0 when the field is not a number (as the kernel never writes), nothing
// when it is negative or beyond int64, so that no later arithmetic works on a value out of range.
std::optional<int64_t> FieldNumber(std::string_view f) {
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (f.empty() || ec != std::errc() || p != f.data() + f.size()) {
    return f.starts_with('-') ? std::nullopt : std::optional<int64_t>(0);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The controllers the limits need, each with the limit it bounds (for messages).
struct Need {
  std::string_view controller;
  std::string_view what;
};
std::vector<Need> Needs(const Limits& l) {
  std::vector<Need> needs;
  if (l.cpu_limit > 0) needs.push_back({"cpu", "CPU limit"});
  if (l.memory_limit_mb > 0) needs.push_back({"memory", "memory limit"});
  if (l.max_processes > 0) needs.push_back({"pids", "process limit"});
  return needs;
}

int64_t QuotaMicros(double cores) {
  return std::max<int64_t>(static_cast<int64_t>(cores * kPeriodMicros), kMinQuotaMicros);
}

bool HasField(const std::string& path, std::string_view word) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  for (std::string_view f : base::Fields(*text)) {
    if (f == word) return true;
  }
  return false;
}

base::Status Set(const std::string& dir, std::string_view file, std::string_view text) {
  if (base::Status st = WriteControl(dir + "/" + std::string(file), text); !st) {
    return base::Wrap(st.error(), fmt::format("set {}", file));
  }
  return {};
}

base::Status MakeGroupDir(const std::string& dir) {
  if (base::Status st = base::MakeDirs(dir, 0755); !st) {
    return base::Wrap(st.error(), "create cgroup dir");
  }
  return {};
}

}  // namespace

bool Cgroups::Available() const { return base::FileExists(base_ + "/cgroup.controllers"); }

bool Cgroups::V1Has(std::string_view controller) const {
  return base::FileExists(fmt::format("{}/{}/cgroup.procs", base_, controller));
}

std::string Cgroups::GroupDir(std::string_view id, std::string_view tenant) const {
  std::string dir = base_ + "/" + std::string(kRoot);
  if (!tenant.empty()) dir += "/" + std::string(tenant);
  return dir + "/" + std::string(id);
}

std::string Cgroups::GroupDir(std::string_view id, std::string_view controller,
                              std::string_view tenant) const {
  if (Available()) return GroupDir(id, tenant);
  std::string dir = fmt::format("{}/{}/{}", base_, controller, kRoot);
  if (!tenant.empty()) dir += "/" + std::string(tenant);
  return dir + "/" + std::string(id);
}

base::Status Cgroups::Check(const Limits& limits) const {
  const bool v2 = Available();
  for (const Need& n : Needs(limits)) {
    const bool has =
        v2 ? HasField(base_ + "/cgroup.controllers", n.controller) : V1Has(n.controller);
    if (!has) {
      // The message names no path: it reaches the client that asked for the limit.
      return base::FailedPrecondition(
          fmt::format("the host has no {} cgroup controller for the {}", n.controller, n.what));
    }
  }
  return {};
}

namespace {

// Enables `controller` for the children of `dir` unless it is already.
base::Status Delegate(const std::string& dir, std::string_view controller) {
  const std::string control = dir + "/cgroup.subtree_control";
  if (HasField(control, controller)) return {};
  if (base::Status st = WriteControl(control, fmt::format("+{}", controller)); !st) {
    return base::Wrap(st.error(), fmt::format("enable {} for {}", controller, dir));
  }
  return {};
}

// The share's bound for `controller` ("pids" or "memory") in its directory `dir`.
base::Status SetTenantBound(const std::string& dir, std::string_view controller, bool v2) {
  if (controller == "pids") return Set(dir, "pids.max", std::to_string(kTenantMaxProcesses));
  return Set(dir, v2 ? "memory.max" : "memory.limit_in_bytes",
             std::to_string(kTenantMemoryMB * 1048576));
}

}  // namespace

base::Status Cgroups::SetupTenantV2(const std::string& own, const std::string& dir,
                                    const std::vector<std::string_view>& needs) const {
  // The share's own bounds need their controllers enabled above it, where the host has them.
  std::vector<std::string_view> bounded;
  for (std::string_view controller : {"pids", "memory"}) {
    if (HasField(base_ + "/cgroup.controllers", controller)) {
      VT_TRY(Delegate(own, controller));
      bounded.push_back(controller);
    }
  }
  VT_TRY(MakeGroupDir(dir));
  for (std::string_view controller : bounded) VT_TRY(SetTenantBound(dir, controller, true));
  // The share holds no process itself, so it may hand its controllers down.
  for (std::string_view controller : needs) VT_TRY(Delegate(dir, controller));
  return {};
}

base::Result<Group> Cgroups::Setup(std::string_view id, const Limits& l) const {
  if (base::Status st = CheckID(id); !st) return base::Wrap(st.error(), "create cgroup dir");
  if (!l.tenant.empty()) {
    if (base::Status st = CheckID(l.tenant); !st)
      return base::Wrap(st.error(), "create cgroup dir");
  }
  VT_TRY(Check(l));
  const std::vector<Need> needs = Needs(l);
  Group group;
  // Without a share nothing needs a group of its own; in a share the process always gets one,
  // so that the share's bounds hold it.
  if (needs.empty() && l.tenant.empty()) return group;
  if (Available()) {
    const std::string own = base_ + "/" + std::string(kRoot);
    VT_TRY(MakeGroupDir(own));
    // The node's own directory holds no process, so it may hand its controllers down.
    std::vector<std::string_view> controllers;
    for (const Need& n : needs) {
      VT_TRY(Delegate(own, n.controller));
      controllers.push_back(n.controller);
    }
    if (!l.tenant.empty()) VT_TRY(SetupTenantV2(own, own + "/" + l.tenant, controllers));
    const std::string dir = GroupDir(id, l.tenant);
    VT_TRY(MakeGroupDir(dir));
    if (l.cpu_limit > 0) {
      VT_TRY(Set(dir, "cpu.max", fmt::format("{} {}", QuotaMicros(l.cpu_limit), kPeriodMicros)));
    }
    if (l.memory_limit_mb > 0) {
      VT_TRY(Set(dir, "memory.max", std::to_string(l.memory_limit_mb * 1048576)));
    }
    if (l.max_processes > 0) VT_TRY(Set(dir, "pids.max", std::to_string(l.max_processes)));
    group.dirs.push_back(dir);
    return group;
  }
  // cgroup v1: the share is one directory per controller; pids and memory carry its bounds
  // wherever the host mounts them, whether or not this group has a figure of its own there.
  std::vector<std::string_view> controllers;
  for (const Need& n : needs) controllers.push_back(n.controller);
  if (!l.tenant.empty()) {
    for (std::string_view c : {"pids", "memory"}) {
      if (V1Has(c) && std::find(controllers.begin(), controllers.end(), c) == controllers.end()) {
        controllers.push_back(c);
      }
    }
    for (std::string_view c : controllers) {
      const std::string share = fmt::format("{}/{}/{}/{}", base_, c, kRoot, l.tenant);
      VT_TRY(MakeGroupDir(share));
      if (c == "pids" || c == "memory") VT_TRY(SetTenantBound(share, c, false));
    }
  }
  for (std::string_view c : controllers) {
    const std::string dir = GroupDir(id, c, l.tenant);
    VT_TRY(MakeGroupDir(dir));
    if (c == "cpu") {
      VT_TRY(Set(dir, "cpu.cfs_period_us", std::to_string(kPeriodMicros)));
      VT_TRY(Set(dir, "cpu.cfs_quota_us", std::to_string(QuotaMicros(l.cpu_limit))));
    } else if (c == "memory" && l.memory_limit_mb > 0) {
      const int64_t bytes = l.memory_limit_mb * 1048576;
      // The memory+swap figure may never be below the memory figure: where the kernel keeps
      // one, the two are written in the order that keeps it so (raising: memory+swap first).
      const bool swap = base::FileExists(dir + "/memory.memsw.limit_in_bytes");
      auto now = base::ReadFile(dir + "/memory.limit_in_bytes");
      const std::optional<int64_t> current =
          now ? FieldNumber(base::TrimSpace(*now)) : std::nullopt;
      const bool raise = !current || bytes > *current;
      if (swap && raise) VT_TRY(Set(dir, "memory.memsw.limit_in_bytes", std::to_string(bytes)));
      VT_TRY(Set(dir, "memory.limit_in_bytes", std::to_string(bytes)));
      if (swap && !raise) VT_TRY(Set(dir, "memory.memsw.limit_in_bytes", std::to_string(bytes)));
    } else if (c == "pids" && l.max_processes > 0) {
      VT_TRY(Set(dir, "pids.max", std::to_string(l.max_processes)));
    }
    group.dirs.push_back(dir);
  }
  return group;
}

base::Status Cgroups::Assign(const Group& group, int64_t pid) const {
  for (const std::string& dir : group.dirs) {
    if (base::Status st = WriteControl(dir + "/cgroup.procs", std::to_string(pid)); !st) {
      return base::Wrap(st.error(), fmt::format("assign pid {} to cgroup", pid));
    }
  }
  return {};
}

void Cgroups::Remove(std::string_view id, std::chrono::milliseconds wait,
                     std::string_view tenant) const {
  if (!CheckID(id) || (!tenant.empty() && !CheckID(tenant))) return;
  std::vector<std::string> dirs;
  if (Available()) {
    dirs.push_back(GroupDir(id, tenant));
  } else {
    for (std::string_view controller : {"cpu", "memory", "pids"}) {
      dirs.push_back(GroupDir(id, controller, tenant));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const std::string& dir : dirs) {
    while (rmdir(dir.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kEmptyingPace);
    }
  }
}

base::Result<Bounds> PrepareBounds(const Cgroups& cgroups, std::string_view id,
                                   const Limits& limits) {
  Bounds bounds;
  Limits wanted = limits;
  base::Status pids = limits.max_processes > 0
                          ? cgroups.Check(Limits{.max_processes = limits.max_processes})
                          : base::Status();
  if (pids) {
    auto group = cgroups.Setup(id, wanted);
    if (group) {
      bounds.group = std::move(*group);
      return bounds;
    }
    // Only the CPU and memory limits make a failure final; the process limit has a fallback.
    if (limits.cpu_limit > 0 || limits.memory_limit_mb > 0 || limits.max_processes <= 0) {
      return group.error();
    }
    pids = group.error();
  }
  wanted.max_processes = 0;
  VT_ASSIGN_OR_RETURN(bounds.group, cgroups.Setup(id, wanted));
  bounds.max_user_processes = kMaxUserProcesses;
  bounds.note = fmt::format("process limit by account ({} for the user id): {}", kMaxUserProcesses,
                            pids.error().message());
  return bounds;
}

std::optional<int64_t> ParseStatmMB(std::string_view statm, int64_t page_size) {
  const std::vector<std::string_view> f = base::Fields(statm);
  if (f.size() < 2) return std::nullopt;
  const std::optional<int64_t> pages = FieldNumber(f[1]);
  int64_t bytes = 0;
  if (!pages || page_size <= 0 || __builtin_mul_overflow(*pages, page_size, &bytes)) {
    return std::nullopt;
  }
  return bytes / 1048576;
}

std::optional<int64_t> ParseStatCPUNanos(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  const std::vector<std::string_view> f = base::Fields(stat.substr(close + 1));
  if (f.size() < 14) return std::nullopt;
  // After ")": state is field 0, utime 11 and stime 12 (fields 14 and 15 of proc(5)).
  const std::optional<int64_t> utime = FieldNumber(f[11]);
  const std::optional<int64_t> stime = FieldNumber(f[12]);
  int64_t ticks = 0;
  int64_t nanos = 0;
  if (!utime || !stime || __builtin_add_overflow(*utime, *stime, &ticks) ||
      __builtin_mul_overflow(ticks, int64_t{1000000000 / 100}, &nanos)) {
    return std::nullopt;
  }
  return nanos;
}

}  // namespace vt::process
