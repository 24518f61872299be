/*
 * Writes a message file in one call, removing its path again when a step after the open fails, and
 * reads the start of a file whose descriptor the caller opened and still owns.
 */
#include "maildir/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/fs.h"

namespace vt::maildir::internal {

base::Status WriteNewFile(const std::string& path, std::string_view data, bool sync,
                          std::string_view create_step) {
  base::FileSystem& fs = base::Fs();
  const int fd = fs.OpenAt(AT_FDCWD, path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::Wrap(base::OSError("open", path, errno), create_step);
  auto fail = [&](const base::Error& err) {
    fs.Close(fd);
    fs.UnlinkAt(AT_FDCWD, path.c_str(), 0);
    return base::Wrap(err, "write message");
  };
  if (auto st = base::WriteAll(fd, data, path); !st) return fail(st.error());
  if (sync) {
    if (auto st = base::SyncFile(fd, path); !st) return fail(st.error());
  }
  if (fs.Close(fd) != 0) {
    // Saved first, because the unlink may overwrite errno. The descriptor is not closed a second
    // time here, which is why this path does not use fail.
    const int err = errno;
    fs.UnlinkAt(AT_FDCWD, path.c_str(), 0);
    return base::Wrap(base::OSError("close", path, err), "close temp file");
  }
  return base::Ok();
}

base::Result<std::string_view> ReadPrefix(int fd, const std::string& path, size_t limit,
                                          std::string& buf) {
  if (buf.size() < limit) buf.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, buf.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OSError("read", path, errno);
    }
    // End of file: a 300-byte message read with a limit of 4096 gives a view of 300 bytes, not an
    // error.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buf.data(), got);
}

}  // namespace vt::maildir::internal
