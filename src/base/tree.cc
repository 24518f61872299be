/*
 * Carries out file operations below one open directory. The calls that create, remove or rename an
 * entry first open its parent directory, then act on the last name through that descriptor, so the
 * change lands in the directory that was opened even if the path to it changes meanwhile. They
 * sync that parent after the change. OpenAt serves the calls that open or stat a path, and errors
 * carry the path built by Shown.
 */
#include "base/tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"

namespace vt::base {
namespace {

// `rel` cleaned, "." for the root.
std::string CleanRel(std::string_view rel) { return rel.empty() ? "." : CleanPath(rel); }

std::string Join(std::string_view root, std::string_view rel) {
  const std::string r = CleanRel(rel);
  if (r == ".") return std::string(root);
  if (!root.empty() && root.back() == '/') return std::string(root) + r;
  return std::string(root) + "/" + r;
}

}  // namespace

Result<Tree> Tree::Open(const std::string& path, bool create, std::string shown,
                        NewDirHook on_new_dir) {
  // Asked before MakeDirs runs, since afterwards the directory exists in either case and the hook
  // could not be kept to new roots.
  const bool made = create && on_new_dir && !FileExists(path);
  if (create) VT_TRY(base::MakeDirs(path, 0750));
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError("open", shown.empty() ? path : shown, errno);
  Tree tree(path, shown.empty() ? path : std::move(shown), Fd(fd), std::move(on_new_dir));
  // The root's parent is not open here, so the hook gets AT_FDCWD and the path itself as the name.
  if (made) VT_TRY(tree.on_new_dir_(AT_FDCWD, path, path));
  return tree;
}

// The hook runs before the sync. When it fails, its error returns at once and the new directory
// stays.
Status Tree::Made(int parent_fd, const std::string& name, std::string_view rel) const {
  if (on_new_dir_) VT_TRY(on_new_dir_(parent_fd, name, AbsPath(rel)));
  // A new directory is known to survive a power cut once its parent is synced.
  return SyncDirAt(parent_fd, Shown(rel));
}

Tree Tree::None(const std::string& path, std::string shown) {
  return Tree(path, shown.empty() ? path : std::move(shown), Fd());
}

std::string Tree::AbsPath(std::string_view rel) const { return Join(base_, rel); }
std::string Tree::Shown(std::string_view rel) const { return Join(shown_, rel); }

Result<Fd> Tree::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  const std::string r = rel.empty() ? "." : std::string(rel);
  return OpenBeneathFd(root_.get(), r, flags, mode, Shown(r));
}

Result<Fd> Tree::OpenDir(std::string_view rel) const { return OpenAt(rel, O_PATH | O_DIRECTORY); }

// The root test runs on the cleaned path, so "a/.." and "//" are refused like ".". "a/b/c" gives
// the directory "a/b" and the name "c"; for a bare "c" slash is npos, and slash + 1 wraps to 0, so
// substr takes the whole text.
Result<std::pair<Fd, std::string>> Tree::OpenParent(std::string_view rel) const {
  const std::string clean = CleanRel(rel);
  if (clean == "." || clean == "/") return InvalidArgument("the root has no parent here");
  const size_t slash = clean.rfind('/');
  VT_ASSIGN_OR_RETURN(Fd dir, OpenDir(slash == std::string::npos ? "." : clean.substr(0, slash)));
  return std::make_pair(std::move(dir), clean.substr(slash + 1));
}

Result<struct stat> Tree::Lstat(std::string_view rel) const {
  // O_NOFOLLOW with O_PATH opens a final link itself, so fstat reports on the link and not on its
  // target.
  VT_ASSIGN_OR_RETURN(Fd fd, OpenAt(rel, O_PATH | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OSError("lstat", Shown(rel), errno);
  return st;
}

Result<struct stat> Tree::Stat(std::string_view rel) const {
  VT_ASSIGN_OR_RETURN(Fd fd, OpenAt(rel, O_PATH));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OSError("stat", Shown(rel), errno);
  return st;
}

Status Tree::MakeDir(std::string_view rel, mode_t mode) const {
  const std::string clean = CleanRel(rel);
  // The root itself is there already.
  if (clean == "." || clean == "/") return OSError("mkdir", Shown(rel), EEXIST);
  const size_t slash = clean.rfind('/');
  Fd parent(OpenBeneath(root_.get(), slash == std::string::npos ? "." : clean.substr(0, slash),
                        O_PATH | O_DIRECTORY));
  if (!parent.valid()) return OSError("mkdir", Shown(rel), errno);
  const std::string name = clean.substr(slash + 1);
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0) {
    return OSError("mkdir", Shown(rel), errno);
  }
  return Made(parent.get(), name, clean);
}

Status Tree::MakeDirs(std::string_view rel, mode_t mode, std::vector<std::string>* created) const {
  const std::string clean = CleanRel(rel);
  if (clean == ".") return Ok();
  std::string prefix;
  // Each round opens the parent again from the root: for "a/b" it makes "a" in ".", then "b" in
  // "a". A failure part way leaves the earlier directories.
  for (const auto& piece : Split(clean, '/')) {
    VT_ASSIGN_OR_RETURN(Fd parent, OpenDir(prefix.empty() ? "." : prefix));
    prefix = prefix.empty() ? piece : prefix + "/" + piece;
    // Creating first and looking only on EEXIST leaves no gap in which another process could make
    // the directory and cause a false error.
    if (::mkdirat(parent.get(), piece.c_str(), mode) == 0) {
      // Recorded before Made, so the caller learns of the directory even when the hook or the sync
      // fails.
      if (created != nullptr) created->push_back(prefix);
      VT_TRY(Made(parent.get(), piece, prefix));
      continue;
    }
    if (errno != EEXIST) return OSError("mkdir", Shown(prefix), errno);
    // Something is there: it must be a directory (a link to one inside the root will do).
    auto st = Stat(prefix);
    if (!st) return st.error();
    if (!S_ISDIR(st->st_mode)) return OSError("mkdir", Shown(prefix), ENOTDIR);
  }
  return Ok();
}

Status Tree::Remove(std::string_view rel) const {
  VT_ASSIGN_OR_RETURN(auto parent, OpenParent(rel));
  const int dir = parent.first.get();
  const char* name = parent.second.c_str();
  if (Fs().UnlinkAt(dir, name, 0) != 0) {
    // Unlinking a directory fails with EISDIR on Linux and EPERM under POSIX; only then is it
    // tried as a directory, which must be empty.
    if (errno != EISDIR && errno != EPERM) return OSError("remove", Shown(rel), errno);
    if (Fs().UnlinkAt(dir, name, AT_REMOVEDIR) != 0) return OSError("remove", Shown(rel), errno);
  }
  return SyncDirAt(dir, Shown(rel));
}

Status RemoveContents(int dir, const std::string& shown) {
  VT_ASSIGN_OR_RETURN(const auto names, ReadNames(dir, shown));
  for (const auto& name : names) {
    const std::string path = shown + "/" + name;
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return OSError("remove", path, errno);
    // O_NOFOLLOW makes the open fail when the entry was swapped for a link since the unlink, so
    // the descent stays below `dir`.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return OSError("open", path, errno);
    Fd sub_fd(sub);
    VT_TRY(RemoveContents(sub, path));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return OSError("remove", path, errno);
    }
  }
  return Ok();
}

Status Tree::RemoveAll(std::string_view rel) const {
  VT_ASSIGN_OR_RETURN(auto parent, OpenParent(rel));
  const char* name = parent.second.c_str();
  const std::string shown = Shown(rel);
  if (::unlinkat(parent.first.get(), name, 0) == 0 || errno == ENOENT) {
    // Syncs also when the entry was already gone, which makes durable a removal whose earlier call
    // stopped before its sync.
    return SyncDirAt(parent.first.get(), shown);
  }
  if (errno != EISDIR && errno != EPERM) return OSError("remove", shown, errno);
  VT_ASSIGN_OR_RETURN(Fd dir, OpenAt(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  VT_TRY(RemoveContents(dir.get(), shown));
  if (::unlinkat(parent.first.get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return OSError("remove", shown, errno);
  }
  return SyncDirAt(parent.first.get(), shown);
}

Status SyncRenameDirs(int to_dir, int from_dir, std::string_view shown) {
  // The target goes first, so a power cut between the two syncs does not leave the file under
  // neither name.
  VT_TRY(SyncDirAt(to_dir, shown));
  struct stat a {
  }, b{};
  // A rename within one directory comes here with two descriptors for it, as Rename opens each
  // parent apart, so device and inode decide whether one sync is enough.
  if (from_dir == to_dir || (::fstat(from_dir, &a) == 0 && ::fstat(to_dir, &b) == 0 &&
                             a.st_dev == b.st_dev && a.st_ino == b.st_ino)) {
    return Ok();
  }
  return SyncDirAt(from_dir, shown);
}

Status Tree::Rename(std::string_view from, std::string_view to, bool replace) const {
  VT_ASSIGN_OR_RETURN(auto src, OpenParent(from));
  VT_ASSIGN_OR_RETURN(auto dst, OpenParent(to));
  const int sdir = src.first.get();
  const int ddir = dst.first.get();
  const char* sname = src.second.c_str();
  const char* dname = dst.second.c_str();
  if (Fs().RenameAt(sdir, sname, ddir, dname, replace ? 0 : RENAME_NOREPLACE) != 0) {
    if (replace || errno != EINVAL) return OSError("rename", Shown(from), errno);
    // A file system without the flag: look first. Another writer may still slip a file in
    // between, which only such a file system allows.
    struct stat st {};
    // The link itself is looked at, so a dangling link under `to` also counts as taken.
    if (::fstatat(ddir, dname, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return OSError("rename", Shown(to), EEXIST);
    }
    if (Fs().RenameAt(sdir, sname, ddir, dname, 0) != 0) {
      return OSError("rename", Shown(from), errno);
    }
  }
  const std::string to_clean = CleanRel(to);
  const size_t slash = to_clean.rfind('/');
  return SyncRenameDirs(ddir, sdir,
                        Shown(slash == std::string::npos ? "." : to_clean.substr(0, slash)));
}

}  // namespace vt::base
