/*
 * Carries out the file manager's reads, writes, mode changes and searches on a Tree. Paths are
 * opened through the tree first, and later steps work on the resulting descriptors where they can,
 * so an entry renamed or swapped meanwhile does not lead them elsewhere. Search is a recursive
 * walk whose state, the hits, the warnings and the stop flag, lives in one Walker shared by the
 * levels.
 */
#include "files/ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_names.h"
#include "base/files.h"
#include "base/fs.h"
#include "files/match.h"
#include "files/pathutil.h"

namespace vt::files {

int SweepStaleTemporaries(const std::string& base, base::Time cutoff, std::stop_token stop) {
  return base::SweepNodeTemporaries(base, base::TemporaryScope::kSiteRoot, cutoff, std::move(stop));
}

base::Result<std::vector<DirEntry>> ListDir(const Tree& tree, std::string_view rel) {
  VT_ASSIGN_OR_RETURN(Fd dir, tree.OpenAt(rel, O_RDONLY | O_DIRECTORY));
  VT_ASSIGN_OR_RETURN(auto names, ReadNames(dir.get(), tree.AbsPath(rel)));
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (auto& name : names) {
    // A write in progress (or one an earlier run left) is not a file of the site.
    if (base::IsNodeTemporaryName(name)) continue;
    DirEntry e;
    // An entry that vanished after the names were read is left out and does not fail the listing.
    if (::fstatat(dir.get(), name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    e.name = std::move(name);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> ReadAll(int fd, const std::string& shown) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal may interrupt the read before any data came; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OSError("read", shown, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Status WriteReplacing(const Tree& tree, std::string_view rel, std::string_view content) {
  VT_ASSIGN_OR_RETURN(auto parent, tree.OpenParent(rel));
  const int dir = parent.first.get();
  const std::string& name = parent.second;
  const std::string shown = tree.AbsPath(rel);

  struct stat old;
  // Looks at the name itself. A symbolic link here counts as neither directory nor regular file,
  // so it is replaced by a new file and its target is not touched.
  const bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // Refused before a temporary file is made, since a file cannot be renamed over a directory.
  if (exists && S_ISDIR(old.st_mode)) return base::OSError("write", shown, EISDIR);

  // Written beside the target and renamed over it once on disk, the directory synced after.
  VT_ASSIGN_OR_RETURN(
      base::TempFile tmp,
      base::TempFile::CreateAt(dir, tree.AbsPath(DirPart(CleanPath(rel))), name, kWriteTag, 0640));
  // Set on the temporary file before the rename, so the new content never appears under the name
  // with the wrong mode.
  if (exists && S_ISREG(old.st_mode)) {
    if (::fchmod(tmp.fd(), old.st_mode & 07777) != 0) return base::OSError("chmod", shown, errno);
    // Keeps the owner when the node may (as root); otherwise the file becomes the node's.
    if (::fchown(tmp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return base::OSError("chown", shown, errno);
    }
  }
  VT_TRY(tmp.Write(content));
  // The target changes here and not earlier; a return from a step above leaves the old file in
  // place.
  return tmp.Commit(name);
}

base::Status ChmodAt(const Tree& tree, std::string_view rel, mode_t mode) {
  // O_PATH needs no read permission on the entry, so the owner can give access back to a file of
  // mode 000.
  VT_ASSIGN_OR_RETURN(Fd fd, tree.OpenAt(rel, O_PATH));
  // An O_PATH descriptor accepts no fchmod; its /proc entry names exactly the opened file.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  // A directory keeps the set-group-ID bit that hands what is made in it to the workload group.
  struct stat st;
  // chmod sets the whole mode, so the bit has to be put back in: 0750 on a directory of mode 2755
  // becomes 2750.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) mode |= st.st_mode & S_ISGID;
  if (::chmod(proc.c_str(), mode) != 0) return base::OSError("chmod", tree.AbsPath(rel), errno);
  return base::Ok();
}

std::string ModeText(mode_t mode) {
  char buf[8];
  // The mask drops the file type: 0100644 gives "644".
  std::snprintf(buf, sizeof(buf), "%o", static_cast<unsigned>(mode & 0777));
  return buf;
}

base::Time ModTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

namespace {

struct Walker {
  const Tree& tree;
  std::string_view pattern;
  size_t max_results;
  int max_depth;
  SearchOutcome out;
  bool done = false;

  // Visits `rel_start` ("." for the start) whose information is `st`; `dir_fd` is its parent.
  base::Status Visit(const std::string& base_rel, const std::string& from_start,
                     const std::string& name, const struct stat& st) {
    if (from_start != ".") {
      // Counts separators below the start: "a" is 0 and "a/b/c" is 2. With a limit of 1, "a/b" is
      // still visited and its children are not.
      const auto depth = std::count(from_start.begin(), from_start.end(), '/');
      if (depth > max_depth) return base::Ok();
    }
    auto matched = MatchName(pattern, name);
    if (!matched)
      return base::InvalidArgument("invalid search pattern: " + matched.error().message());
    if (*matched) {
      out.results.push_back({base_rel, name, st});
      if (out.results.size() >= max_results) {
        // Stops more than this level: each loop up the recursion tests the flag after its child
        // returns.
        done = true;
        return base::Ok();
      }
    }
    if (!S_ISDIR(st.st_mode)) return base::Ok();
    // O_NOFOLLOW covers a directory replaced by a link after its information was read; following
    // it could leave the subtree or loop.
    auto dir = tree.OpenAt(base_rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    base::Result<std::vector<std::string>> names =
        dir ? ReadNames(dir->get(), base_rel) : base::Result<std::vector<std::string>>(dir.error());
    if (!names) {
      // Other failures, such as a directory removed meanwhile, pass without a warning. Either way
      // the walk goes on with its siblings.
      if (names.error().Is(base::ErrorCode::kPermissionDenied)) {
        out.warnings.push_back("access denied: " + from_start);
      }
      return base::Ok();
    }
    for (const auto& child : *names) {
      struct stat cst;
      if (::fstatat(dir->get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Children of the start are named without "./", which keeps the depth count and the warnings
      // right. An error from below, such as a malformed pattern, ends the walk.
      VT_TRY(Visit(JoinPath(base_rel, child), from_start == "." ? child : from_start + "/" + child,
                   child, cst));
      if (done) break;
    }
    return base::Ok();
  }
};

}  // namespace

base::Result<SearchOutcome> Search(const Tree& tree, std::string_view start,
                                   std::string_view pattern, size_t max_results, int max_depth) {
  Walker w{tree, pattern, max_results, max_depth, {}};
  auto st = tree.Lstat(start);
  // A start that cannot be read gives an empty success, before the pattern is ever checked.
  if (!st) return w.out;
  const std::string rel = CleanPath(start);
  // The base is "." within the tree, so its real directory name is used for matching.
  const std::string name = rel == "." ? LastPiece(tree.base()) : LastPiece(rel);
  VT_TRY(w.Visit(rel, ".", name, *st));
  return std::move(w.out);
}

}  // namespace vt::files
