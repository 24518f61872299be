/*
 * Grades free disk space by two byte limits. CheckDiskSpaceAt asks the given reader for the figure
 * and classifies it; only when there is none does it fall back to writing the probe file, so a
 * full disk is graded from its figure without a write attempt.
 */
#include "ops/health_check.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::ops {

std::string_view ClassifyAvailableBytes(int64_t available) {
  if (available < kDiskCriticalBytes) return "critical";
  if (available < kDiskWarningBytes) return "warning";
  return "ok";
}

base::Status ProbeWrite(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kDiskProbeName);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left over from an interrupted probe, or planted: remove the name itself and retry once.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), kFlags, 0600);
  }
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // The reason is kept before close and unlink run, since both may change errno.
    if (::write(fd, "x", 1) != 1) err = errno != 0 ? errno : EIO;
    ::close(fd);
    ::unlink(path.c_str());
  }
  if (err == 0) return base::Ok();
  return base::Error(
      base::ErrorCode::kUnavailable,
      std::string("the data directory does not take a write: ") + std::strerror(err));
}

std::optional<int64_t> AvailableBytes(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize, and both are widened before multiplying: 5120 units of 4096
  // bytes are 20971520, exactly 20 MiB, which grades as "warning".
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string_view CheckDiskSpaceAt(const std::string& dir, const AvailableFn& available) {
  if (dir.empty()) return "unknown";
  const std::optional<int64_t> bytes = available(dir);
  if (!bytes) return ProbeWritable(dir) ? "ok" : "critical";
  return ClassifyAvailableBytes(*bytes);
}

}  // namespace vt::ops
