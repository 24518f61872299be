#include "maildir/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vt::maildir::internal {

base::Status WriteNewFile(const std::string& path, std::string_view data, bool sync,
                          std::string_view create_step) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::Wrap(base::OSError("open", path, errno), create_step);
  auto fail = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Wrap(base::OSError("write", path, err), step);
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write message", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd) != 0) return fail("write message", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Wrap(base::OSError("close", path, err), "close temp file");
  }
  return base::Ok();
}

base::Result<std::string> ReadPrefix(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::OSError("open", path, errno);
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::OSError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

base::Status SyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::OSError("open", path, errno);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::OSError("sync", path, err);
  }
  ::close(fd);
  return base::Ok();
}

}  // namespace vt::maildir::internal
