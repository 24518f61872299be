#include "ftp/root.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"

namespace vt::ftp {

base::Result<Root> Root::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::OSError("open", path, errno);
  return Root(path, base::Fd(fd));
}

std::string Root::Rel(std::string_view mapped) const {
  if (mapped.size() <= path_.size() || mapped.substr(0, path_.size()) != path_ ||
      mapped[path_.size()] != '/') {
    return ".";
  }
  return std::string(mapped.substr(path_.size() + 1));
}

std::string Root::Shown(std::string_view mapped) const {
  const std::string rel = Rel(mapped);
  return rel == "." ? "/" : "/" + rel;
}

base::Result<base::Fd> Root::OpenAt(std::string_view mapped, int flags, mode_t mode) const {
  return base::OpenBeneathFd(fd_.get(), Rel(mapped), flags, mode, Shown(mapped));
}

int Root::OpenParentRaw(std::string_view mapped, std::string* name) const {
  const std::string rel = Rel(mapped);
  if (rel == ".") {
    errno = EINVAL;
    return -1;
  }
  const size_t slash = rel.rfind('/');
  *name = rel.substr(slash + 1);
  return base::OpenBeneath(fd_.get(), slash == std::string::npos ? "." : rel.substr(0, slash),
                           O_PATH | O_DIRECTORY);
}

base::Result<std::pair<base::Fd, std::string>> Root::OpenParent(std::string_view mapped) const {
  std::string name;
  base::Fd parent(OpenParentRaw(mapped, &name));
  if (!parent.valid()) {
    const std::string shown = Shown(mapped);
    return base::OSError("open", shown.substr(0, std::max<size_t>(1, shown.rfind('/'))), errno);
  }
  return std::make_pair(std::move(parent), std::move(name));
}

base::Result<struct stat> Root::Stat(std::string_view mapped) const {
  VT_ASSIGN_OR_RETURN(base::Fd fd, OpenAt(mapped, O_PATH));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OSError("stat", Shown(mapped), errno);
  return st;
}

base::Status Root::MakeDir(std::string_view mapped, mode_t mode) const {
  std::string name;
  base::Fd parent(OpenParentRaw(mapped, &name));
  if (!parent.valid()) {
    // The root itself is there already.
    return base::OSError("mkdir", Shown(mapped), errno == EINVAL ? EEXIST : errno);
  }
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0) {
    return base::OSError("mkdir", Shown(mapped), errno);
  }
  // The new name is kept only once its parent is synced.
  return base::SyncDirAt(parent.get(), Shown(mapped));
}

base::Status Root::Remove(std::string_view mapped) const {
  VT_ASSIGN_OR_RETURN(auto parent, OpenParent(mapped));
  const int dir = parent.first.get();
  const char* name = parent.second.c_str();
  if (::unlinkat(dir, name, 0) == 0) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::OSError("remove", Shown(mapped), errno);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
    return base::OSError("remove", Shown(mapped), errno);
  }
  return base::Ok();
}

base::Status Root::RenameNoReplace(std::string_view from, std::string_view to) const {
  VT_ASSIGN_OR_RETURN(auto src, OpenParent(from));
  VT_ASSIGN_OR_RETURN(auto dst, OpenParent(to));
  if (::renameat2(src.first.get(), src.second.c_str(), dst.first.get(), dst.second.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  if (errno != EINVAL) return base::OSError("rename", Shown(from), errno);
  // A file system without the flag: look first. Another writer may still slip a file in
  // between, which only such a file system allows.
  struct stat st {};
  if (::fstatat(dst.first.get(), dst.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::OSError("rename", Shown(to), EEXIST);
  }
  if (::renameat(src.first.get(), src.second.c_str(), dst.first.get(), dst.second.c_str()) != 0) {
    return base::OSError("rename", Shown(from), errno);
  }
  return base::Ok();
}

}  // namespace vt::ftp
