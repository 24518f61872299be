// The disk-space check of the health report: classifies the free space of the file system that
// holds the node's data directory (the store, the mail, the backups). Stateless; safe to call
// from any request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::ops {

inline constexpr int64_t kDiskCriticalBytes = 20 * 1024 * 1024;
inline constexpr int64_t kDiskWarningBytes = 100 * 1024 * 1024;
inline constexpr std::string_view kDiskProbeName = ".disk_check_temp";

// "critical" below 20 MiB available, "warning" below 100 MiB, else "ok".
std::string_view ClassifyAvailableBytes(int64_t available);

// Creates the probe file in `dir` exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), writes a
// byte to it and removes it. A leftover entry of that name, a symbolic link included, is removed
// first and never followed. Fails with "the data directory does not take a write: <reason>" (no
// path: the reports that show it are public), as on a file system gone read-only.
base::Status ProbeWrite(const std::string& dir);
inline bool ProbeWritable(const std::string& dir) { return ProbeWrite(dir).has_value(); }

// The bytes available to unprivileged processes on the file system of `dir` (statvfs); nothing
// when it cannot be queried.
std::optional<int64_t> AvailableBytes(const std::string& dir);
using AvailableFn = std::function<std::optional<int64_t>(const std::string& dir)>;

// Classifies the space available in `dir`, as `available` reads it. When the file system cannot
// be queried, the probe decides: "ok" when it can write, else "critical". "unknown" for an
// empty `dir` (no directory to measure).
std::string_view CheckDiskSpaceAt(const std::string& dir,
                                  const AvailableFn& available = AvailableBytes);

}  // namespace vt::ops
