/*
 * Reaches files by paths relative to one open base directory, whose descriptor the Tree holds for
 * its lifetime. OpenAt is the common way in: lookups, parent handles and directory creation
 * resolve through it, and changes are then made by single name against a parent descriptor.
 * Absolute paths are built for messages and never opened again after Open. Removal works depth
 * first, emptying a directory before removing its name.
 */
#include "files/tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "files/pathutil.h"
#include "shared/workload_group.h"

namespace vt::files {

base::Result<Tree> Tree::Open(const std::string& base, bool create) {
  // Must be asked before MakeDirs, after which the base exists either way. Only a base made here
  // is shared with the workloads; an existing one keeps its permissions.
  const bool made = create && !base::FileExists(base);
  if (create) VT_TRY(base::MakeDirs(base, 0750));
  // An O_PATH handle serves as a starting point for lookups but cannot list the directory.
  const int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::OSError("open", base, errno);
  Tree tree(base, Fd(fd));
  if (made) VT_TRY(shared::ShareWithWorkloads(tree.fd(), ".", base));
  return tree;
}

std::string Tree::AbsPath(std::string_view rel) const { return JoinPath(base_, rel); }

base::Result<Fd> Tree::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  const std::string r = rel.empty() ? "." : std::string(rel);
  const int fd = base::OpenBeneath(root_.get(), r, flags, mode);
  if (fd < 0) return base::OSError("open", AbsPath(r), errno);
  return Fd(fd);
}

base::Result<Fd> Tree::OpenDir(std::string_view rel) const {
  return OpenAt(rel, O_PATH | O_DIRECTORY);
}

base::Result<std::pair<Fd, std::string>> Tree::OpenParent(std::string_view rel) const {
  const std::string clean = CleanPath(rel);
  // The base itself has no name inside the tree, so this refusal also keeps RemoveAll from
  // deleting it.
  if (clean == ".") return base::InvalidArgument("the base directory has no parent here");
  VT_ASSIGN_OR_RETURN(Fd dir, OpenDir(DirPart(clean)));
  return std::make_pair(std::move(dir), LastPiece(clean));
}

base::Result<struct stat> Tree::Lstat(std::string_view rel) const {
  // O_PATH with O_NOFOLLOW yields a handle on a final symbolic link itself, so fstat describes the
  // link. Stat omits O_NOFOLLOW and describes the target.
  VT_ASSIGN_OR_RETURN(Fd fd, OpenAt(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::OSError("lstat", AbsPath(rel), errno);
  return st;
}

base::Result<struct stat> Tree::Stat(std::string_view rel) const {
  VT_ASSIGN_OR_RETURN(Fd fd, OpenAt(rel, O_PATH));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::OSError("stat", AbsPath(rel), errno);
  return st;
}

base::Status Tree::MakeDirs(std::string_view rel, mode_t mode,
                            std::vector<std::string>* created) const {
  const std::string clean = CleanPath(rel);
  if (clean == ".") return base::Ok();
  std::string prefix;
  // Walks down one level at a time, opening each parent afresh: "a/b" makes "a" in the base, then
  // "b" in "a".
  for (const auto& piece : base::Split(clean, '/')) {
    VT_ASSIGN_OR_RETURN(Fd parent, OpenDir(prefix.empty() ? "." : prefix));
    prefix = prefix.empty() ? piece : prefix + "/" + piece;
    if (::mkdirat(parent.get(), piece.c_str(), mode) == 0) {
      // Recorded before the steps that can still fail, so on an error the list already names every
      // directory made and a caller can undo them.
      if (created != nullptr) created->push_back(prefix);
      // Services run what is placed here (shared/workload_group.h).
      VT_TRY(shared::ShareWithWorkloads(parent.get(), piece, AbsPath(prefix)));
      // The new name is kept only once its parent is synced.
      VT_TRY(base::SyncDirAt(parent.get(), AbsPath(prefix)));
      continue;
    }
    if (errno != EEXIST) return base::OSError("mkdir", AbsPath(prefix), errno);
    // Something is there: it must be a directory (a link to one inside the base will do).
    auto st = Stat(prefix);
    if (!st) return st.error();
    if (!S_ISDIR(st->st_mode)) return base::OSError("mkdir", AbsPath(prefix), ENOTDIR);
  }
  return base::Ok();
}

base::Status RemoveContents(int dir, const std::string& shown) {
  VT_ASSIGN_OR_RETURN(const auto names, ReadNames(dir, shown));
  for (const auto& name : names) {
    const std::string path = shown + "/" + name;
    // Plain unlink is tried first and removes a symbolic link, not its target. A name that has
    // vanished meanwhile counts as removed.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // For a directory, unlink fails with EISDIR on Linux and EPERM under POSIX; only these two
    // lead on to the recursion.
    if (errno != EISDIR && errno != EPERM) return base::OSError("remove", path, errno);
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return base::OSError("open", path, errno);
    // Owns the descriptor through the recursion and every early return, so one stays open per
    // level of depth.
    Fd sub_fd(sub);
    VT_TRY(RemoveContents(sub, path));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::OSError("remove", path, errno);
    }
  }
  return base::Ok();
}

base::Status Tree::RemoveAll(std::string_view rel) const {
  VT_ASSIGN_OR_RETURN(auto parent, OpenParent(rel));
  const char* name = parent.second.c_str();
  const std::string shown = AbsPath(rel);
  // A missing last name is success, but a missing parent directory has already failed in
  // OpenParent.
  if (::unlinkat(parent.first.get(), name, 0) == 0 || errno == ENOENT) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::OSError("remove", shown, errno);
  VT_ASSIGN_OR_RETURN(Fd dir, OpenAt(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  VT_TRY(RemoveContents(dir.get(), shown));
  if (::unlinkat(parent.first.get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::OSError("remove", shown, errno);
  }
  return base::Ok();
}

}  // namespace vt::files
