#include "ops/health_check.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vt::ops {

std::string_view ClassifyAvailableBytes(int64_t available) {
  if (available < kDiskCriticalBytes) return "critical";
  if (available < kDiskWarningBytes) return "warning";
  return "ok";
}

bool ProbeWritable(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kDiskProbeName);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left over from an interrupted probe, or planted: remove the name itself and retry once.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), kFlags, 0600);
  }
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

std::string_view CheckDiskSpaceAt(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return ProbeWritable(dir) ? "ok" : "critical";
  const int64_t available = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  return ClassifyAvailableBytes(available);
}

std::string_view CheckDiskSpace() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "unknown";
  return CheckDiskSpaceAt(buf);
}

}  // namespace vt::ops
