#include "process/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace vt::process {
namespace {

constexpr std::string_view kRoot = "morvek";
constexpr int64_t kPeriodMicros = 100000;
constexpr int64_t kMinQuotaMicros = 1000;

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

}  // namespace

bool Cgroups::Available() const { return base::FileExists(base_ + "/cgroup.controllers"); }

std::string Cgroups::GroupDir(std::string_view id) const {
  return base_ + "/" + std::string(kRoot) + "/" + std::string(id);
}

base::Status Cgroups::Setup(std::string_view id, double cpu_limit, int64_t memory_limit_mb) const {
  if (!Available()) return {};
  if (base::Status st = CheckID(id); !st) return base::Wrap(st.error(), "create cgroup dir");
  const std::string dir = GroupDir(id);
  if (base::Status st = base::MakeDirs(dir, 0755); !st) {
    return base::Wrap(st.error(), "create cgroup dir");
  }
  if (cpu_limit > 0) {
    const int64_t quota =
        std::max<int64_t>(static_cast<int64_t>(cpu_limit * kPeriodMicros), kMinQuotaMicros);
    if (base::Status st =
            WriteControl(dir + "/cpu.max", fmt::format("{} {}", quota, kPeriodMicros));
        !st) {
      return base::Wrap(st.error(), "set cpu.max");
    }
  }
  if (memory_limit_mb > 0) {
    if (base::Status st =
            WriteControl(dir + "/memory.max", std::to_string(memory_limit_mb * 1048576));
        !st) {
      return base::Wrap(st.error(), "set memory.max");
    }
  }
  return {};
}

base::Status Cgroups::Assign(std::string_view id, int64_t pid) const {
  if (!Available()) return {};
  base::Status st = CheckID(id);
  if (st) st = WriteControl(GroupDir(id) + "/cgroup.procs", std::to_string(pid));
  if (!st) return base::Wrap(st.error(), fmt::format("assign pid {} to cgroup", pid));
  return {};
}

void Cgroups::Remove(std::string_view id) const {
  if (!Available() || !CheckID(id)) return;
  rmdir(GroupDir(id).c_str());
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
