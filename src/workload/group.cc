/*
 * Looks up the workload group and hands directories to it, changing nothing unless the effective
 * user is root. The overload taking a name opens the directory and lends its descriptor to the
 * other, which does the checks and changes.
 */
#include "workload/group.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt::workload {
namespace {

constexpr gid_t kNoGroupID = 65534;

}  // namespace

gid_t WorkloadGroupID() {
  group gr{};
  group* found = nullptr;
  std::string buf(16384, '\0');
  // A missing entry counts as success with a null result, so both are checked.
  if (getgrnam_r("nogroup", &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return kNoGroupID;
  }
  return gr.gr_gid;
}

base::Status ShareWithWorkloads(int dir_fd, const std::string& shown) {
  if (geteuid() != 0) return {};
  struct stat st;
  if (fstat(dir_fd, &st) != 0) return base::OSError("stat", shown, errno);
  if (!S_ISDIR(st.st_mode)) return base::OSError("share", shown, ENOTDIR);
  const gid_t gid = WorkloadGroupID();
  // An owner of -1 leaves the user as it is.
  if (st.st_gid != gid && fchown(dir_fd, static_cast<uid_t>(-1), gid) != 0) {
    return base::OSError("chgrp", shown, errno);
  }
  // chown clears the set-group-ID bit, so the mode is set after it.
  if (fchmod(dir_fd, (st.st_mode & 07777) | S_ISGID) != 0) {
    return base::OSError("chmod", shown, errno);
  }
  return {};
}

base::Status ShareWithWorkloads(int parent_fd, const std::string& name, const std::string& shown) {
  if (geteuid() != 0) return {};
  // Not O_PATH, because fchmod fails on such a descriptor with EBADF.
  const int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::OSError("open", shown, errno);
  base::Status st = ShareWithWorkloads(fd, shown);
  close(fd);
  return st;
}

}  // namespace vt::workload
