// The root of a logged-in FTP session, held open as a directory descriptor. Every file operation
// of the session reaches its target beneath that descriptor (base/beneath.h): a mapped path
// (paths.h) is only turned into a path relative to the root, and the kernel resolves it without
// leaving the root, so a directory swapped for a link after the mapping cannot lead outside.
// Errors are OSError texts that name the client's view of the path, never where the root lies
// on the host. Used by one session's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/result.h"

namespace vt::ftp {

class Root {
 public:
  // Opens the directory `path` (absolute, its links resolved): "open <path>: ...".
  static base::Result<Root> Open(const std::string& path);
  // A root that is not open: every operation fails (EBADF).
  static Root None(const std::string& path) { return Root(path, base::Fd()); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // `mapped` (the root or a path below it) relative to the root: "." for the root itself.
  std::string Rel(std::string_view mapped) const;
  // The client's view of `mapped`: "/" and the path below the root.
  std::string Shown(std::string_view mapped) const;

  base::Result<base::Fd> OpenAt(std::string_view mapped, int flags, mode_t mode = 0) const;
  // The directory that holds `mapped` and its last name; the root itself has none here
  // (InvalidArgument).
  base::Result<std::pair<base::Fd, std::string>> OpenParent(std::string_view mapped) const;
  // Like stat(2), links followed beneath the root.
  base::Result<struct stat> Stat(std::string_view mapped) const;
  // Creates the one directory `mapped` (its parent must exist): "mkdir <shown>: ...".
  base::Status MakeDir(std::string_view mapped, mode_t mode) const;
  // Removes a file, a link (never its target) or an empty directory: "remove <shown>: ...".
  base::Status Remove(std::string_view mapped) const;
  // Renames `from` to `to`, never replacing what is already there under `to` (AlreadyExists):
  // "rename <shown>: ...".
  base::Status RenameNoReplace(std::string_view from, std::string_view to) const;

 private:
  // The parent's descriptor (-1 with errno set; EINVAL for the root) and the last name.
  int OpenParentRaw(std::string_view mapped, std::string* name) const;

  Root(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::Fd fd_;
};

}  // namespace vt::ftp
