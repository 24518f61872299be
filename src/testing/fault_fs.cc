/*
 * Runs each call between Enter, which counts it and may refuse it, and Ran, which may stop
 * everything after it. On the way it records what a power cut could lose: synced sizes, renames
 * and removals. Sync updates or strikes those records as data and directories become durable, and
 * PowerCut undoes what is left. Enter and Ran lock the mutex themselves, so the methods call them
 * without holding it.
 */
#include "testing/fault_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"

namespace vt::testing {
namespace {

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The records outlive the directory descriptor, so a relative name is joined to its directory's
// path now: "b" under a descriptor for /a becomes /a/b.
std::string FullPath(int dirfd, const char* path) {
  if (path[0] == '/') return path;
  if (dirfd == AT_FDCWD) {
    char buf[PATH_MAX];
    return std::string(::getcwd(buf, sizeof buf) ? buf : ".") + "/" + path;
  }
  return FdPath(dirfd) + "/" + path;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare name gives ".". Sync compares the result as text
// with the path of the synced directory.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

FaultFs::FaultFs() : scope_(this) {}
FaultFs::~FaultFs() = default;

void FaultFs::FailOn(Op op, int nth, int err) {
  base::MutexLock lock(mu_);
  // Rules hold an absolute count: after 3 calls of `op`, an `nth` of 1 fires at count 4.
  rules_.push_back({op, counts_[op] + nth, false, err});
}

void FaultFs::StopAfter(Op op, int nth) {
  base::MutexLock lock(mu_);
  rules_.push_back({op, counts_[op] + nth, true, 0});
}

bool FaultFs::stopped() const {
  base::MutexLock lock(mu_);
  return stopped_;
}

int FaultFs::Count(Op op) const {
  base::MutexLock lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

bool FaultFs::Enter(Op op) {
  base::MutexLock lock(mu_);
  // Calls refused after a stop are not counted, so Count keeps the value it had when the stop
  // came.
  if (stopped_) {
    errno = EIO;
    return false;
  }
  // The count grows before the rules are checked, so a failed call uses up its number and a retry
  // gets past the rule.
  const int n = ++counts_[op];
  for (const Rule& r : rules_) {
    if (r.op == op && r.at == n && !r.stop) {
      errno = r.err;
      return false;
    }
  }
  return true;
}

void FaultFs::Ran(Op op) {
  base::MutexLock lock(mu_);
  for (const Rule& r : rules_) {
    if (r.op == op && r.at == counts_[op] && r.stop) stopped_ = true;
  }
}

int FaultFs::OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  if (!Enter(Op::kOpen)) return -1;
  const int fd = FileSystem::OpenAt(dirfd, path, flags, mode);
  if (fd >= 0 && (flags & (O_WRONLY | O_RDWR)) != 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      base::MutexLock lock(mu_);
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      // Only the first open for writing sets the synced size; a later one must not pass off
      // unsynced bytes as synced. The key is device and inode, which a rename leaves unchanged.
      if (!written_.count(key)) written_[key] = {FullPath(dirfd, path), st.st_size};
    }
  }
  Ran(Op::kOpen);
  return fd;
}

ssize_t FaultFs::Write(int fd, const void* data, size_t n) {
  if (!Enter(Op::kWrite)) return -1;
  const ssize_t w = FileSystem::Write(fd, data, n);
  Ran(Op::kWrite);
  return w;
}

int FaultFs::Sync(int fd) {
  struct stat st;
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  const Op op = dir ? Op::kSyncDir : Op::kSync;
  if (!Enter(op)) return -1;
  const int rc = FileSystem::Sync(fd);
  if (rc == 0) {
    base::MutexLock lock(mu_);
    if (dir) {
      const std::string path = FdPath(fd);
      // Syncing a directory makes its entries durable. A rename is struck off by its target's
      // directory alone.
      std::erase_if(renamed_, [&](const Renamed& r) { return Parent(r.to) == path; });
      std::erase_if(unlinked_, [&](const Unlinked& u) { return Parent(u.path) == path; });
    } else if (auto it = written_.find({st.st_dev, st.st_ino}); it != written_.end()) {
      // This size was taken before the sync, so bytes appended while it ran do not count as
      // durable.
      it->second.synced_size = st.st_size;
    }
  }
  Ran(op);
  return rc;
}

int FaultFs::RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (!Enter(Op::kRename)) return -1;
  Renamed r{FullPath(from_dir, from), FullPath(to_dir, to), std::nullopt};
  struct stat st;
  // The target's content and mode must be saved before the rename replaces the file.
  if (::lstat(r.to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto old = base::ReadFile(r.to)) r.old = std::move(*old);
    r.old_mode = st.st_mode & 07777;
  }
  const int rc = FileSystem::RenameAt(from_dir, from, to_dir, to, flags);
  if (rc == 0) {
    base::MutexLock lock(mu_);
    for (auto& [key, w] : written_) {
      // The record follows the file to its new name, or PowerCut would look for it under the old
      // one and leave its unsynced bytes.
      if (w.path == r.from) w.path = r.to;
    }
    renamed_.push_back(std::move(r));
  }
  Ran(Op::kRename);
  return rc;
}

int FaultFs::Close(int fd) {
  {
    base::MutexLock lock(mu_);
    if (stopped_) {
      ::close(fd);
      errno = EIO;
      return -1;
    }
  }
  if (!Enter(Op::kClose)) {
    ::close(fd);  // the descriptor is gone either way, as after a failed close(2)
    return -1;
  }
  const int rc = FileSystem::Close(fd);
  Ran(Op::kClose);
  return rc;
}

int FaultFs::UnlinkAt(int dirfd, const char* path, int flags) {
  if (!Enter(Op::kUnlink)) return -1;
  // A file this twin saw written is left out: what of it a power cut keeps is its written_ entry's
  // business, and a temporary that never held kept data need not come back.
  std::optional<Unlinked> gone;
  struct stat st;
  const std::string full = FullPath(dirfd, path);
  // Removing a directory needs a flag, so zero flags limits the record to plain file removals.
  if (flags == 0 && ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bool seen = false;
    {
      base::MutexLock lock(mu_);
      seen = written_.count({st.st_dev, st.st_ino}) != 0;
    }
    if (!seen) {
      if (auto content = base::ReadFile(full)) {
        gone = Unlinked{full, std::move(*content), static_cast<mode_t>(st.st_mode & 07777)};
      }
    }
  }
  const int rc = FileSystem::UnlinkAt(dirfd, path, flags);
  if (rc == 0 && gone) {
    base::MutexLock lock(mu_);
    unlinked_.push_back(std::move(*gone));
  }
  Ran(Op::kUnlink);
  return rc;
}

void FaultFs::PowerCut() {
  base::MutexLock lock(mu_);
  // This runs before the renames are undone, as the records hold the names after them. Device and
  // inode must still match, so another file now under that name is not cut. A file synced at 100
  // bytes and now 150 long goes back to 100.
  for (const auto& [key, w] : written_) {
    struct stat st;
    if (::lstat(w.path.c_str(), &st) == 0 && st.st_dev == key.first && st.st_ino == key.second &&
        st.st_size > w.synced_size) {
      (void)::truncate(w.path.c_str(), w.synced_size);
    }
  }
  // The cut is undone with raw calls on the real disk: this class is the layer's twin, so going
  // through base::Fs() would count or fail the undoing itself.
  for (auto it = renamed_.rbegin(); it != renamed_.rend(); ++it) {
    // The new file returns under its old name; where that directory is gone, it is lost.
    if (::access(it->to.c_str(), F_OK) == 0 && ::rename(it->to.c_str(), it->from.c_str()) != 0) {
      ::unlink(it->to.c_str());
    }
    // The renames are undone newest first, so a to b, then b to c goes back as c to b, then b to
    // a. The old content is written only after the new file has left the name, since O_TRUNC would
    // wipe it.
    if (it->old) {
      const int fd = ::open(it->to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, it->old_mode);
      if (fd >= 0) {
        (void)!::write(fd, it->old->data(), it->old->size());
        ::close(fd);
      }
    }
  }
  for (const Unlinked& u : unlinked_) {
    // O_EXCL leaves alone a file that has the name by now, be it newly made or put back by an
    // undone rename.
    const int fd = ::open(u.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, u.mode);
    if (fd >= 0) {
      (void)!::write(fd, u.content.data(), u.content.size());
      ::close(fd);
    }
  }
  written_.clear();
  renamed_.clear();
  unlinked_.clear();
  // Rules that have not fired are dropped too, so a test sets new ones after a cut.
  rules_.clear();
  counts_.clear();
  stopped_ = false;
}

}  // namespace vt::testing
