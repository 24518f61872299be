/*
 * Walks a tree recursively: Visit counts an entry and either adds its size or opens it as a
 * directory, and Entries lists that directory and calls Visit for its children. The Walk value
 * passed back up ends all levels as soon as one is not kGoOn. Count applies the entry limit and
 * the stop request, and Fail keeps the error that MeasureDir returns.
 */
#include "base/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace vt::base {
namespace {

// kIncomplete is no error: MeasureDir returns Ok for it and clears `complete`.
enum class Walk { kGoOn, kIncomplete, kFailed };

struct Walker {
  const DirSizeOptions& options;
  DirSize* out;
  int64_t count = 0;
  Status status = Ok();

  // Counts one entry; false once the walk must end incomplete.
  bool Count() {
    if (options.stop.stop_requested()) return false;
    ++count;
    // The entry is counted before the comparison, so with a limit of 6 the seventh entry ends the
    // walk before its bytes are added.
    return options.max_entries <= 0 || count <= options.max_entries;
  }

  Walk Fail(Error e) {
    status = std::move(e);
    return Walk::kFailed;
  }

  // Visits the entries of the open directory `fd` (taken over), shown as `shown` in errors.
  Walk Entries(int fd, const std::string& shown) {
    // On success the stream owns `fd`, and closedir closes it; on failure it is still ours to
    // close.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return Fail(OSError("open directory", shown, err));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      // A null from readdir means either the end or an error, and errno alone tells which, so it
      // is cleared before each call.
      errno = 0;
    }
    const int read_err = errno;
    if (read_err != 0) {
      ::closedir(d);
      return Fail(OSError("read directory", shown, read_err));
    }
    std::sort(names.begin(), names.end());
    Walk w = Walk::kGoOn;
    // The stream stays open during the visits because children are opened relative to it, so the
    // walk holds one descriptor per level of depth.
    for (const std::string& n : names) {
      const std::string child = shown == "/" ? "/" + n : shown + "/" + n;
      struct stat st {};
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (options.fail_on_unreadable_entry) {
          w = Fail(OSError("lstat", child, errno));
          break;
        }
        if (!Count()) {
          w = Walk::kIncomplete;
          break;
        }
        continue;
      }
      w = Visit(::dirfd(d), n, child, st);
      if (w != Walk::kGoOn) break;
    }
    ::closedir(d);
    return w;
  }

  // Visits the entry `name` of the directory `parent`, already described by `st`.
  Walk Visit(int parent, const std::string& name, const std::string& shown, const struct stat& st) {
    if (!Count()) return Walk::kIncomplete;
    if (!S_ISDIR(st.st_mode)) {
      if (st.st_size > 0) out->bytes += uint64_t(st.st_size);
      return Walk::kGoOn;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(OSError("open directory", shown, errno));
    return Entries(fd, shown);
  }
};

}  // namespace

Status MeasureDir(const std::string& dir, const DirSizeOptions& options, DirSize* out) {
  struct stat st {};
  const int flags = options.follow_root_link ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(AT_FDCWD, dir.c_str(), &st, flags) != 0) return OSError("lstat", dir, errno);
  Walker w{.options = options, .out = out};
  // The root is opened as named: with O_NOFOLLOW unless its link is to be followed.
  const Walk result = [&] {
    if (!options.follow_root_link || !S_ISDIR(st.st_mode)) return w.Visit(AT_FDCWD, dir, dir, st);
    // This path bypasses Visit, so the root has to be counted here.
    if (!w.Count()) return Walk::kIncomplete;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return w.Fail(OSError("open directory", dir, errno));
    return w.Entries(fd, dir);
  }();
  if (result == Walk::kFailed) return w.status;
  // A `complete` that an earlier measurement into the same `out` cleared stays false.
  out->complete = out->complete && result == Walk::kGoOn;
  return Ok();
}

}  // namespace vt::base
