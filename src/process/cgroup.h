// Cgroup v2 limits of supervised services and the /proc figures of their processes. A service
// with a CPU or memory limit gets the group <base>/morvek/<id>, into which its process is moved
// after it has started; the group is removed (rmdir only) when the process ends. The controllers
// are not enabled here: the host provides them for the children of "morvek". Stateless apart from
// the paths; safe from any thread (each service uses its own directory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::process {

class Cgroups {
 public:
  explicit Cgroups(std::string base) : base_(std::move(base)) {}

  // True when <base>/cgroup.controllers exists.
  bool Available() const;
  // Makes the group and writes cpu.max ("<quota> 100000", quota = cores x 100000, at least
  // 1000) when cpu_limit > 0 and memory.max (bytes) when memory_limit_mb > 0. Nothing without
  // cgroup v2. Errors: "create cgroup dir: ...", "set cpu.max: ...", "set memory.max: ...";
  // an id holding "/" or ".." (or empty) is refused.
  base::Status Setup(std::string_view id, double cpu_limit, int64_t memory_limit_mb) const;
  // Writes the pid to the group's cgroup.procs ("assign pid <pid> to cgroup: ...").
  base::Status Assign(std::string_view id, int64_t pid) const;
  // Removes the group's directory; a group that still holds processes stays.
  void Remove(std::string_view id) const;

  std::string GroupDir(std::string_view id) const;

 private:
  std::string base_;
};

// The resident memory in MiB from the text of /proc/<pid>/statm (second field x page size),
// nothing when it has fewer than two fields or the figure is negative or out of range.
std::optional<int64_t> ParseStatmMB(std::string_view statm, int64_t page_size);
// utime + stime from the text of /proc/<pid>/stat in nanoseconds (at 100 ticks a second); the
// fields are counted after the last ")" so a command name with blanks and ")" is no problem.
// Nothing when a figure is negative or the sum does not fit in int64 nanoseconds.
std::optional<int64_t> ParseStatCPUNanos(std::string_view stat);

}  // namespace vt::process
