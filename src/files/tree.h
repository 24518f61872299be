// Tree is an open handle on the resolved base directory through which every file operation
// reaches its location: each path is opened with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS) relative to the handle, so no symbolic link, "..", absolute link or
// /proc link met on the way can lead outside, whatever changed since the guard looked. A Tree
// is used by one request; Fd closes its descriptor when it goes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/result.h"

namespace vt::files {

using base::Fd;
using base::ReadNames;

class Tree {
 public:
  // Opens the resolved base directory `base`; with `create` it is made first (with its
  // missing parents, mode 0750) when missing. The directories a Tree makes (the base among
  // them) are handed to the workload group (shared/workload_group.h).
  static base::Result<Tree> Open(const std::string& base, bool create);

  const std::string& base() const { return base_; }
  int fd() const { return root_.get(); }

  // openat2 of `rel` ("." for the base) beneath the base. Errors are OSError texts with the
  // absolute path.
  base::Result<Fd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // The directory `rel` as an O_PATH descriptor.
  base::Result<Fd> OpenDir(std::string_view rel) const;
  // The parent directory of `rel` (which must not be ".") and the last piece.
  base::Result<std::pair<Fd, std::string>> OpenParent(std::string_view rel) const;
  // Like lstat of `rel` (a final link is not followed; links on the way must stay beneath).
  base::Result<struct stat> Lstat(std::string_view rel) const;
  // Like stat of `rel`, following links beneath the base.
  base::Result<struct stat> Stat(std::string_view rel) const;
  // Creates `rel` and its missing parents as directories with `mode`; an existing directory
  // is success. Every directory made is appended to `created` (parents first) when given.
  base::Status MakeDirs(std::string_view rel, mode_t mode,
                        std::vector<std::string>* created = nullptr) const;
  // Removes `rel` and, when it is a directory, everything below it, never following a link.
  base::Status RemoveAll(std::string_view rel) const;

  std::string AbsPath(std::string_view rel) const;

 private:
  Tree(std::string base, Fd root) : base_(std::move(base)), root_(std::move(root)) {}
  std::string base_;
  Fd root_;
};

// Removes every entry of the open directory `dir` and below, never following a link.
base::Status RemoveContents(int dir, const std::string& shown);

}  // namespace vt::files
