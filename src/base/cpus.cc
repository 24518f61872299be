/*
 * Combines the scheduler's affinity mask with the cgroup quota and keeps the smaller number. The
 * quota is found by taking the process's path from /proc/self/cgroup and reading cpu.max at that
 * level and at each one above. A file that cannot be read or parsed sets no limit.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace vt::base {
namespace {

// A file that cannot be opened gives an empty string, which both parsers below answer with
// nullopt.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number must fill the whole text, so "max" and "100x" are both refused.
bool ParseCount(std::string_view text, long long* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

size_t AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// The tightest quota of the process's cgroup and its ancestors.
std::optional<size_t> QuotaCpus() {
  const std::string self = ReadSmallFile("/proc/self/cgroup");
  const auto path = UnifiedCgroupPath(self);
  if (!path) return std::nullopt;
  std::string dir(*path);
  std::optional<size_t> tightest;
  // For "/a/b" the levels read are "/a/b", "/a" and then the empty path, which is the mount's
  // root.
  for (;;) {
    const auto cpus = CpusOfQuota(ReadSmallFile("/sys/fs/cgroup" + dir + "/cpu.max"));
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
    if (dir.empty() || dir == "/") break;
    const size_t slash = dir.find_last_of('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
  }
  return tightest;
}

}  // namespace

std::optional<size_t> CpusOfQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  long long quota = 0;
  long long period = 0;
  if (!ParseCount(cpu_max.substr(0, space), &quota) ||
      !ParseCount(cpu_max.substr(space + 1), &period) || quota <= 0 || period <= 0) {
    return std::nullopt;  // "max", or a text this reader does not know
  }
  // Adding period - 1 rounds up: 150000 over 100000 is 249999 / 100000, which gives 2.
  return static_cast<size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<std::string_view> UnifiedCgroupPath(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const size_t nl = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, nl);
    if (line.starts_with("0::")) return line.substr(3);
    if (nl == std::string_view::npos) break;
    proc_cgroup.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

size_t UsableCpus() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static const size_t cpus = [] {
    const size_t affinity = AffinityCpus();
    const auto quota = QuotaCpus();
    return quota ? std::min(affinity, *quota) : affinity;
  }();
  return cpus;
}

}  // namespace vt::base
