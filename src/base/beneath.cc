#include "base/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace vt::base {

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // With RESOLVE_BENEATH the kernel answers EAGAIN when a rename anywhere on the host raced a
  // ".." step of the walk (a link such as node_modules/.bin/x -> ../pkg/x.js takes one): the
  // walk is repeated, a bounded number of times so a host renaming without pause cannot keep a
  // caller here.
  int again = 0;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno != EAGAIN || ++again > kBeneathRetries) return -1;
    if (again > 4) ::sched_yield();
  }
}

Result<Fd> OpenBeneathFd(int dir, const std::string& rel, int flags, mode_t mode,
                         const std::string& shown) {
  const int fd = OpenBeneath(dir, rel, flags, mode);
  if (fd < 0) return OSError("open", shown, errno);
  return Fd(fd);
}

Result<std::vector<std::string>> ReadNames(int dir, const std::string& shown) {
  const int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return OSError("open", shown, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return OSError("opendir", shown, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return OSError("readdir", shown, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vt::base
