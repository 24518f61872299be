/*
 * Limits the size and age of the panel log. A periodic pass first rotates: once the log reaches
 * the size limit, older generations are shifted, the content is copied to generation 1 and the log
 * is emptied in place. It then deletes the log and its generations when they were last modified
 * too long ago. Errors of either step are logged, and the next pass tries again.
 */
#include "ops/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"

namespace vt::ops {
namespace {

// Closes the descriptor on the early returns of the rotation too. It cannot be copied, since two
// owners would close the same number twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string Generation(const std::string& log, int n) { return log + "." + std::to_string(n); }

// Copies everything readable from `src` (up to its end at the moment of reading) into a new
// file that then replaces `dest` durably (a temporary of the node's scheme beside it).
base::Status CopyToGeneration(int src, const std::string& dest, mode_t mode) {
  // dest has to contain a slash, which holds because the caller builds the path as directory,
  // slash and name.
  const size_t slash = dest.rfind('/');
  const std::string dir = dest.substr(0, slash);
  const std::string name = dest.substr(slash + 1);
  VT_ASSIGN_OR_RETURN(base::TempFile out,
                      base::TempFile::Create(dir, name, base::kAtomicWriteTag, mode));
  const std::string tmp = dir + "/" + out.name();
  // The umask can remove bits from a mode given at creation; fchmod is not subject to it, so the
  // copy gets the log's own permissions.
  if (::fchmod(out.fd(), mode) != 0) return base::OSError("chmod", tmp, errno);
  if (::lseek(src, 0, SEEK_SET) < 0) return base::OSError("seek", dest, errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OSError("read", dest, errno);
    }
    if (n == 0) break;
    VT_TRY(out.Write(std::string_view(buf, static_cast<size_t>(n))));
  }
  return out.Commit(name);
}

}  // namespace

std::string PanelLogDir(std::string_view log_dir) {
  return std::string(log_dir.empty() ? kDefaultLogDir : log_dir);
}

base::Status RotatePanelLog(std::string_view log_dir) {
  const std::string log = PanelLogDir(log_dir) + "/" + std::string(kPanelLogName);
  struct stat st;
  if (::stat(log.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Wrap(base::OSError("stat", log, errno), "stat log file");
  }
  if (st.st_size < kPanelLogRotateBytes) return base::Ok();

  // Opened before anything moves; a symbolic link in the log's place is not followed.
  FD fd(::open(log.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Wrap(base::OSError("open", log, errno), "copy log");
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Wrap(base::OSError("open", log, errno ? errno : EINVAL), "copy log");
  }

  // Must come before the copy, which replaces whatever holds the name of generation 1.
  if (auto shifted = base::ShiftLogGenerations(log, kPanelLogGenerations, false); !shifted) {
    return base::Wrap(shifted.error(), "copy log");
  }
  if (auto copied = CopyToGeneration(fd.get(), Generation(log, 1), st.st_mode & 0777); !copied) {
    return base::Wrap(copied.error(), "copy log");
  }
  // Reached only after the copy is committed, so an earlier failure leaves the log's content in
  // place. Truncating instead of renaming keeps the same file, so a process that has it open goes
  // on writing to it.
  if (::ftruncate(fd.get(), 0) != 0) {
    return base::Wrap(base::OSError("truncate", log, errno), "truncate log");
  }
  return base::Ok();
}

base::Status CleanupOldPanelLogs(std::string_view log_dir, base::Duration max_age,
                                 const base::Clock& clock) {
  const std::string dir = PanelLogDir(log_dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::OSError("open", dir, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());

  const base::Time cutoff = clock.Now() - max_age;
  const std::string prefix = std::string(kPanelLogName) + ".";
  for (const std::string& name : names) {
    if (name != kPanelLogName && !base::StartsWith(name, prefix)) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat judges a symbolic link by its own age, and the unlink below removes the link, not its
    // target. Entries that vanished since the listing are passed over.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const base::Time mtime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Strictly older than the cutoff: a file modified exactly max_age ago stays.
    if (!(mtime < cutoff)) continue;
    if (base::Fs().UnlinkAt(AT_FDCWD, path.c_str(), 0) != 0) {
      return base::Wrap(base::OSError("remove", path, errno), "remove old log " + name);
    }
  }
  return base::Ok();
}

std::unique_ptr<base::PeriodicTask> NewPanelLogUpkeep(std::function<std::string()> log_dir,
                                                      const base::Clock& clock) {
  // log_dir is called on each pass, so a changed directory takes effect without a new task. The
  // clock is held by reference and has to outlive the task.
  auto pass = [log_dir = std::move(log_dir), &clock](std::stop_token) {
    const std::string dir = PanelLogDir(log_dir());
    if (auto st = RotatePanelLog(dir); !st) {
      VT_PANEL_LOG("log rotation error: {}", st.error().message());
    }
    if (auto st = CleanupOldPanelLogs(dir, kPanelLogMaxAge, clock); !st) {
      VT_PANEL_LOG("log cleanup error: {}", st.error().message());
    }
  };
  return std::make_unique<base::PeriodicTask>(
      "[vantrell] log rotation", clock, kPanelLogUpkeepPeriod,
      base::PeriodicTask::FirstRun::kAfterInterval, std::move(pass));
}

}  // namespace vt::ops
