// Tree is an open handle on a directory (the file manager's base, an FTP session's root) through
// which every file operation reaches its location: each path is opened with openat2(RESOLVE_BENEATH
// | RESOLVE_NO_MAGICLINKS) relative to the handle (beneath.h), so no symbolic link, "..",
// absolute link or /proc link met on the way can lead outside, whatever changed since a caller
// looked. Paths are relative to the root ("." or "" for the root itself). Changes of names are
// durable before a call returns: a new directory, a removal and a rename sync their directories.
// Errors are OSError texts naming the path as the tree shows it (the absolute path, or a view
// such as "/" and the path below the root). A Tree is used by one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/result.h"

namespace vt::base {

class Tree {
 public:
  // Called for each directory the tree makes, the root among them, with its parent open as
  // `parent_fd` and its name there: what the owner of the tree does to every new directory.
  using NewDirHook =
      std::function<Status(int parent_fd, const std::string& name, const std::string& shown)>;

  // Opens the directory `path`; with `create` it is made first (with its missing parents, mode
  // 0750) when missing. Errors name paths below `shown`, or below `path` when it is empty.
  static Result<Tree> Open(const std::string& path, bool create, std::string shown = "",
                           NewDirHook on_new_dir = nullptr);
  // A tree that is not open: every operation fails (EBADF).
  static Tree None(const std::string& path, std::string shown = "");

  const std::string& base() const { return base_; }
  int fd() const { return root_.get(); }
  // `rel` joined to the root's path, and to the shown root.
  std::string AbsPath(std::string_view rel) const;
  std::string Shown(std::string_view rel) const;

  Result<Fd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // The directory `rel` as an O_PATH descriptor.
  Result<Fd> OpenDir(std::string_view rel) const;
  // The parent directory of `rel` and the last name; the root has none (InvalidArgument).
  Result<std::pair<Fd, std::string>> OpenParent(std::string_view rel) const;
  // Like lstat of `rel` (a final link is not followed; links on the way must stay beneath).
  Result<struct stat> Lstat(std::string_view rel) const;
  // Like stat of `rel`, following links beneath the root.
  Result<struct stat> Stat(std::string_view rel) const;
  // Creates the one directory `rel` (its parent must exist; the root exists already).
  Status MakeDir(std::string_view rel, mode_t mode) const;
  // Creates `rel` and its missing parents as directories with `mode`; an existing directory
  // is success. Every directory made is appended to `created` (parents first) when given.
  Status MakeDirs(std::string_view rel, mode_t mode,
                  std::vector<std::string>* created = nullptr) const;
  // Removes a file, a link (never its target) or an empty directory; never the root.
  Status Remove(std::string_view rel) const;
  // Removes `rel` and, when it is a directory, everything below it, never following a link.
  Status RemoveAll(std::string_view rel) const;
  // Renames `from` to `to`; without `replace` an entry under `to` stays and the call fails with
  // AlreadyExists. Both directories are synced before it returns.
  Status Rename(std::string_view from, std::string_view to, bool replace) const;

 private:
  Tree(std::string base, std::string shown, Fd root, NewDirHook on_new_dir = nullptr)
      : base_(std::move(base)),
        shown_(std::move(shown)),
        root_(std::move(root)),
        on_new_dir_(std::move(on_new_dir)) {}
  // Runs the hook for the new directory `name` in `parent_fd`, then syncs the parent.
  Status Made(int parent_fd, const std::string& name, std::string_view rel) const;

  std::string base_;
  std::string shown_;
  Fd root_;
  NewDirHook on_new_dir_;
};

// Removes every entry of the open directory `dir` and below, never following a link.
Status RemoveContents(int dir, const std::string& shown);

// Syncs the directory `to_dir` after a rename into it from `from_dir`, and `from_dir` too when
// it is another directory; `shown` names the target directory in errors.
Status SyncRenameDirs(int to_dir, int from_dir, std::string_view shown);

}  // namespace vt::base
