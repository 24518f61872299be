// Cgroup limits of the host processes the node starts for users (supervised services, cron runs)
// and the /proc figures of their processes. Each gets a group <base>/morvek/<id> (cgroup v2) or,
// on a host whose controllers are mounted one hierarchy each (cgroup v1), <base>/<controller>/
// morvek/<id> for every controller it needs. The process is placed there while it is held before
// its own program runs, so nothing it starts escapes the limits; the group is removed (rmdir
// only) when the process ends. A limit that the host cannot apply is an error, never skipped.
// Stateless apart from the paths; safe from any thread (each group uses its own directories).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::process {

// Where the host mounts its cgroup hierarchies unless the configuration names another place.
inline constexpr std::string_view kDefaultCgroupBase = "/sys/fs/cgroup";

// The bound on the processes (and threads) of one service or cron run.
inline constexpr int64_t kMaxProcesses = 512;

// The bounds of one operator's host processes taken together (every service and cron run of
// the operator): processes and threads, and memory.
inline constexpr int64_t kTenantMaxProcesses = 1024;
inline constexpr int64_t kTenantMemoryMB = 4096;

struct Limits {
  double cpu_limit = 0;         // cores; 0 or less: none
  int64_t memory_limit_mb = 0;  // 0 or less: none
  int64_t max_processes = 0;    // processes and threads; 0 or less: none
  // The operator's share of the tree the group nests in (<base>/morvek/<tenant>/<id>), which
  // holds the tenant bounds above for every controller the host delegates; "": none.
  std::string tenant;
};

// The directories one process is assigned to, as Setup made them.
struct Group {
  std::vector<std::string> dirs;
};

class Cgroups {
 public:
  explicit Cgroups(std::string base) : base_(std::move(base)) {}

  // True when <base>/cgroup.controllers exists (cgroup v2).
  bool Available() const;
  // Whether every limit of `limits` has a controller here, without writing anything. Fails
  // with FailedPrecondition "the host has no <controller> cgroup controller for the <limit>"
  // naming the first that has none.
  base::Status Check(const Limits& limits) const;
  // Makes the group and writes its limits. cgroup v2: the node enables the controllers it needs
  // for the children of its own "morvek" directory, then writes cpu.max ("<quota> 100000",
  // quota = cores x 100000, at least 1000), memory.max (bytes) and pids.max. cgroup v1: the same
  // figures as cpu.cfs_period_us/cpu.cfs_quota_us, memory.limit_in_bytes (and the memory+swap
  // limit where the kernel accounts swap) and pids.max. Errors: Check's, "create cgroup dir:
  // ...", "enable <controller> for <dir>: ...", "set <file>: ..."; an id holding "/" or ".."
  // (or empty) is refused.
  base::Result<Group> Setup(std::string_view id, const Limits& limits) const;
  // Writes the pid to the cgroup.procs of every directory of the group ("assign pid <pid> to
  // cgroup: ...").
  base::Status Assign(const Group& group, int64_t pid) const;
  // Removes the group's directories (those of `id` in the share `tenant`); a group that still
  // holds processes stays, and so does the share. With `wait`, a group whose processes are
  // still ending (a killed group takes a moment to empty) is tried again until it is gone or
  // `wait` has passed.
  void Remove(std::string_view id, std::chrono::milliseconds wait = {},
              std::string_view tenant = {}) const;

  // The v2 group directory of `id` (in the share `tenant`); for v1, that of `controller`
  // ("pids", "memory", "cpu").
  std::string GroupDir(std::string_view id, std::string_view tenant = {}) const;
  std::string GroupDir(std::string_view id, std::string_view controller,
                       std::string_view tenant) const;

 private:
  bool V1Has(std::string_view controller) const;
  // The tenant's share on a v2 host: made, its bounds written for the delegated controllers,
  // and `needs` handed down to its children.
  base::Status SetupTenantV2(const std::string& own, const std::string& dir,
                             const std::vector<std::string_view>& needs) const;
  std::string base_;
};

// The bound on the processes of one user id, where no cgroup can bound a run's own processes
// (services of one account share it).
inline constexpr int64_t kMaxUserProcesses = 2048;

// The limits of one run as they will apply: the group to assign the process to while it is held,
// and the per-account bound (RLIMIT_NPROC) where the process limit has no cgroup here, with a
// note saying so ("" when the cgroup bounds it).
struct Bounds {
  Group group;
  int64_t max_user_processes = 0;
  std::string note;
};
// Sets up the group of `id` for `limits` (in the share limits.tenant). A CPU or memory limit that
// cannot be applied fails (Check's or Setup's error); a process limit without a pids cgroup falls
// back to the account bound.
base::Result<Bounds> PrepareBounds(const Cgroups& cgroups, std::string_view id,
                                   const Limits& limits);

// The resident memory in MiB from the text of /proc/<pid>/statm (second field x page size),
// nothing when it has fewer than two fields or the figure is negative or out of range.
std::optional<int64_t> ParseStatmMB(std::string_view statm, int64_t page_size);
// utime + stime from the text of /proc/<pid>/stat in nanoseconds (at 100 ticks a second); the
// fields are counted after the last ")" so a command name with blanks and ")" is no problem.
// Nothing when a figure is negative or the sum does not fit in int64 nanoseconds.
std::optional<int64_t> ParseStatCPUNanos(std::string_view stat);

}  // namespace vt::process
