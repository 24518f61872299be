/*
 * Writes, reads and rotates files so that finished changes outlast a crash. WriteFileAtomic goes
 * through TempFile: Create opens the directory and a new file in it, Write fills it, and Commit
 * syncs, closes, renames and syncs the directory, in that order, so the data is synced before the
 * target's name points to it. An early return on an error is enough to clean up, since the
 * destructor calls Discard. MakeDirs and ShiftLogGenerations use SyncDir to make their new names
 * durable.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_names.h"
#include "base/fs.h"
#include "base/strings.h"

namespace vt::base {
namespace {

// The directory part of `path` ("." for a bare name, "/" for a name at the root).
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    const ssize_t n = Fs().Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", shown, errno);
    }
    // A write that takes nothing could repeat for ever, so it is reported as an I/O error.
    if (n == 0) return OSError("write", shown, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncFile(int fd, std::string_view shown) {
  if (Fs().Sync(fd) != 0) return OSError("sync", shown, errno);
  return Ok();
}

// fsync answers EINVAL on file systems that keep nothing on disk (cgroupfs, sysfs, procfs): a
// directory there has nothing to make durable.
Status SyncDirAt(int dirfd, std::string_view shown) {
  if (Fs().Sync(dirfd) == 0 || errno == EINVAL) return Ok();
  if (errno != EBADF) return OSError("sync", shown, errno);
  // An O_PATH descriptor names the directory but cannot be synced: sync it opened for reading.
  const int fd = Fs().OpenAt(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return OSError("open", shown, errno);
  const int rc = Fs().Sync(fd);
  const int err = errno;
  Fs().Close(fd);
  if (rc != 0 && err != EINVAL) return OSError("sync", shown, err);
  return Ok();
}

Status SyncDir(const std::string& dir) {
  const int fd = Fs().OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return OSError("open", dir, errno);
  Status st = SyncDirAt(fd, dir);
  Fs().Close(fd);
  return st;
}

// --- TempFile ----------------------------------------------------------------------------------

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view name,
                                  std::string_view tag, mode_t mode) {
  const int dirfd = Fs().OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirfd < 0) return OSError("open", dir, errno);
  auto made = CreateAt(dirfd, dir, name, tag, mode);
  // No TempFile exists to own `dirfd`, so it is closed here; on success own_dirfd_ passes that
  // duty to the destructor.
  if (!made) {
    Fs().Close(dirfd);
    return std::move(made).error();
  }
  made->own_dirfd_ = true;
  return made;
}

Result<TempFile> TempFile::CreateAt(int dirfd, std::string shown, std::string_view name,
                                    std::string_view tag, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that is taken, even by a link, and each try draws a new suffix; after 16
  // collisions the call gives up with EEXIST.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = TemporaryName(name, tag);
    fd = Fs().OpenAt(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return OSError("create", shown + "/" + tmp, errno);
  }
  if (fd < 0) return OSError("create", shown + "/" + tmp, EEXIST);
  TempFile t(dirfd, false, std::move(shown), std::move(tmp), fd);
  // From here on the destructor removes the name; the constructor leaves done_ true.
  t.done_ = false;
  return t;
}

TempFile::TempFile(TempFile&& other) noexcept
    : dirfd_(other.dirfd_),
      own_dirfd_(other.own_dirfd_),
      shown_(std::move(other.shown_)),
      name_(std::move(other.name_)),
      fd_(other.fd_),
      done_(other.done_) {
  // The source keeps nothing to close or remove, or its destructor would unlink the file the new
  // object now holds.
  other.own_dirfd_ = false;
  other.fd_ = -1;
  other.done_ = true;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The old temporary goes first, while its directory descriptor is still open for UnlinkAt.
    Discard();
    if (own_dirfd_) Fs().Close(dirfd_);
    dirfd_ = other.dirfd_;
    own_dirfd_ = other.own_dirfd_;
    shown_ = std::move(other.shown_);
    name_ = std::move(other.name_);
    fd_ = other.fd_;
    done_ = other.done_;
    other.own_dirfd_ = false;
    other.fd_ = -1;
    other.done_ = true;
  }
  return *this;
}

TempFile::~TempFile() {
  Discard();
  if (own_dirfd_) Fs().Close(dirfd_);
}

std::string TempFile::Shown(std::string_view name) const {
  return shown_ + "/" + std::string(name);
}

// Can be called repeatedly: fd_ and done_ record what is already closed and removed. After a
// successful rename done_ is true and nothing is unlinked.
void TempFile::Discard() {
  if (fd_ >= 0) Fs().Close(fd_);
  fd_ = -1;
  if (!done_) Fs().UnlinkAt(dirfd_, name_.c_str(), 0);
  done_ = true;
}

Status TempFile::Commit(std::string_view target, CommitOptions options) {
  if (done_) return FailedPrecondition("commit " + Shown(target) + ": no temporary file");
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared first so that Discard cannot close the descriptor a second time. It also lets a
    // later Commit, tried with another name, go straight to the rename.
    fd_ = -1;
    if (Fs().Sync(fd) != 0) {
      const int err = errno;
      Fs().Close(fd);
      Discard();
      return OSError("sync", Shown(name_), err);
    }
    if (Fs().Close(fd) != 0) {
      const int err = errno;
      Discard();
      return OSError("close", Shown(name_), err);
    }
  }
  const std::string to(target);
  if (Fs().RenameAt(dirfd_, name_.c_str(), dirfd_, to.c_str(),
                    options.replace ? 0 : RENAME_NOREPLACE) != 0) {
    const int err = errno;
    // With `replace` off, EEXIST means only that the target is taken, so the temporary is kept for
    // another try.
    if (options.replace || err != EEXIST) Discard();
    return OSError("rename", Shown(to), err);
  }
  // Set before the directory sync: if that fails, the file already bears its final name and there
  // is no temporary to remove.
  done_ = true;
  if (options.sync_dir) return SyncDirAt(dirfd_, shown_);
  return Ok();
}

// --- whole files -------------------------------------------------------------------------------

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = ParentDir(path);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  VT_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(dir, base, kAtomicWriteTag, mode));
  // The mode is set explicitly: the creation mode passes through the umask.
  if (::fchmod(tmp.fd(), mode) != 0) return OSError("chmod", dir + "/" + tmp.name(), errno);
  VT_TRY(tmp.Write(data));
  return tmp.Commit(base);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return OSError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string cur;
  for (const auto& part : Split(path, '/')) {
    // Restores the leading slash that splitting removed: "/a//b" makes "/a" and then "/a/b", empty
    // parts being skipped.
    if (cur.empty() && path[0] == '/') cur = "/";
    if (part.empty()) continue;
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part;
    if (::mkdir(cur.c_str(), mode) == 0) {
      // A new directory's name is an entry of its parent: it survives a power cut only once
      // the parent is synced.
      VT_TRY(SyncDir(ParentDir(cur)));
    } else if (errno != EEXIST) {
      return OSError("mkdir", cur, errno);
    }
  }
  // EEXIST above is also the answer for a regular file, so the finished path is checked to be a
  // directory; stat follows links, so a link to one will do.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OSError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return OSError("mkdir", path, ENOTDIR);
  return Ok();
}

Status ShiftLogGenerations(const std::string& path, int generations, bool move_current) {
  auto generation = [&](int n) { return path + "." + std::to_string(n); };
  const std::string oldest = generation(generations);
  if (Fs().UnlinkAt(AT_FDCWD, oldest.c_str(), 0) != 0 && errno != ENOENT) {
    return OSError("remove", oldest, errno);
  }
  // Runs from old to new so that each name is free before it is filled. With 3 generations, .3 is
  // removed, .2 becomes .3 and .1 becomes .2; the other way round, .1 would overwrite .2 first.
  for (int n = generations - 1; n >= 1; --n) {
    const std::string from = generation(n);
    if (Fs().RenameAt(AT_FDCWD, from.c_str(), AT_FDCWD, generation(n + 1).c_str(), 0) != 0 &&
        errno != ENOENT) {
      return OSError("rename", from, errno);
    }
  }
  // Here a missing file is an error, unlike a missing generation above.
  if (move_current &&
      Fs().RenameAt(AT_FDCWD, path.c_str(), AT_FDCWD, generation(1).c_str(), 0) != 0) {
    return OSError("rename", path, errno);
  }
  return SyncDir(ParentDir(path));
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Any stat failure counts as absent, a dangling link included; a directory counts as present.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vt::base
