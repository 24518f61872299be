// The root of a logged-in FTP session, held open as a base::Tree. Every file operation of the
// session reaches its target beneath that tree: a mapped path (paths.h, a host path under the
// root) is only turned into a path relative to the root, and the kernel resolves it without
// leaving the root, so a directory swapped for a link after the mapping cannot lead outside.
// Errors are OSError texts that name the client's view of the path ("/" and the path below the
// root), never where the root lies on the host. Used by one session's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/beneath.h"
#include "base/result.h"
#include "base/tree.h"

namespace vt::ftp {

class Root {
 public:
  // Opens the directory `path` (absolute, its links resolved): "open /: ...".
  static base::Result<Root> Open(const std::string& path);
  // A root that is not open: every operation fails (EBADF).
  static Root None(const std::string& path) { return Root(path, base::Tree::None(path, "/")); }

  const std::string& path() const { return path_; }
  int fd() const { return tree_.fd(); }

  // `mapped` (the root or a path below it) relative to the root: "." for the root itself.
  std::string Rel(std::string_view mapped) const;
  // The client's view of `mapped`: "/" and the path below the root.
  std::string Shown(std::string_view mapped) const { return tree_.Shown(Rel(mapped)); }

  base::Result<base::Fd> OpenAt(std::string_view mapped, int flags, mode_t mode = 0) const {
    return tree_.OpenAt(Rel(mapped), flags, mode);
  }
  // The directory that holds `mapped` and its last name; the root itself has none here
  // (InvalidArgument).
  base::Result<std::pair<base::Fd, std::string>> OpenParent(std::string_view mapped) const {
    return tree_.OpenParent(Rel(mapped));
  }
  // Like stat(2), links followed beneath the root.
  base::Result<struct stat> Stat(std::string_view mapped) const;
  // Creates the one directory `mapped` (its parent must exist), synced in its parent:
  // "mkdir <shown>: ...".
  base::Status MakeDir(std::string_view mapped, mode_t mode) const {
    return tree_.MakeDir(Rel(mapped), mode);
  }
  // Removes a file, a link (never its target) or an empty directory, synced in its directory:
  // "remove <shown>: ...".
  base::Status Remove(std::string_view mapped) const { return tree_.Remove(Rel(mapped)); }
  // Renames `from` to `to`, never replacing what is already there under `to` (AlreadyExists),
  // and syncs the directories before it returns: "rename <shown>: ...".
  base::Status RenameNoReplace(std::string_view from, std::string_view to) const;

 private:
  Root(std::string path, base::Tree tree) : path_(std::move(path)), tree_(std::move(tree)) {}
  std::string path_;
  base::Tree tree_;
};

}  // namespace vt::ftp
