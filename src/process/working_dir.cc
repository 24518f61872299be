#include "process/working_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace vt::process {
namespace {

namespace fs = std::filesystem;

bool Inside(const fs::path& dir, const std::vector<std::string>& roots) {
  const std::string d = dir.string();
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    const fs::path r = fs::canonical(root, ec);
    if (ec) continue;
    if (base::IsPathInside(d, r.string())) return true;
  }
  return false;
}

// Whether the account of `cred` (nothing: the node's own) may search every directory on the way
// from "/" to the canonical `dir`, by the mode bits that apply to it: the owner's, the group's
// (the child keeps only its primary group) or the others'.
bool CanEnter(const fs::path& dir, const std::optional<Credentials>& cred) {
  if (!cred) return access(dir.c_str(), X_OK) == 0;
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    struct stat st;
    if (stat(cur.c_str(), &st) != 0) return false;
    const mode_t bit = st.st_uid == cred->uid   ? S_IXUSR
                       : st.st_gid == cred->gid ? S_IXGRP
                                                : S_IXOTH;
    if ((st.st_mode & bit) == 0) return false;
  }
  return true;
}

// The message names no path: replies hide messages that hold host paths, and this one must reach
// the caller.
base::Error OutsideRoots() {
  return base::InvalidArgument("outside the application and project roots");
}

}  // namespace

base::Result<Placement> PlaceService(const std::string& working_dir,
                                     const std::vector<std::string>& roots,
                                     const std::optional<Credentials>& credentials) {
  std::error_code ec;
  if (working_dir.empty()) {
    fs::path here = fs::current_path(ec);
    if (ec) here = "/";
    return Placement{.dir = here.string(), .credentials = credentials};
  }
  const fs::path abs = fs::absolute(working_dir, ec);
  if (ec) return base::InvalidArgument("invalid path: " + ec.message());
  // The existing part of the path is resolved first, so that a directory outside the roots is
  // refused the same way whether it exists or not.
  const fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return base::InvalidArgument("invalid path: " + ec.message());
  if (!Inside(resolved, roots)) {
    return OutsideRoots();
  }
  struct stat st;
  if (stat(abs.c_str(), &st) != 0) {
    return base::InvalidArgument("directory does not exist: " + abs.string());
  }
  if (!S_ISDIR(st.st_mode))
    return base::InvalidArgument("path is not a directory: " + abs.string());
  const fs::path real = fs::canonical(abs, ec);
  if (ec) return base::InvalidArgument("invalid path: " + ec.message());
  if (!Inside(real, roots)) return OutsideRoots();
  if (!CanEnter(real, credentials)) {
    return base::InvalidArgument(
        fmt::format("the account the service runs as (uid {}) cannot enter the directory",
                    credentials ? credentials->uid : geteuid()));
  }
  return Placement{.dir = real.string(), .credentials = credentials};
}

}  // namespace vt::process
