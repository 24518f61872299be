#include "workload/handover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/beneath.h"
#include "base/paths.h"
#include "store/services.h"
#include "store/store.h"

namespace vt::workload {
namespace {

// How deep the walk goes below a working directory.
constexpr int kMaxDepth = 64;

struct Walk {
  uid_t from = 0;
  uid_t to = 0;
  dev_t dev = 0;
  int entries = 0;
};

// Gives the entry `name` of `parent_fd` to walk.to when walk.from owns it and it is a directory
// or a file with one name. The entry is opened without following a link and changed through
// that descriptor, so what is checked is what changes even if the name is swapped meanwhile.
// Returns the directory's descriptor (to walk into) or -1.
int Take(int parent_fd, const char* name, Walk& walk) {
  const int fd = openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != walk.dev) {
    close(fd);
    return -1;
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (st.st_uid == walk.from && (dir || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
    if (fchownat(fd, "", walk.to, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0) ++walk.entries;
  }
  if (!dir) {
    close(fd);
    return -1;
  }
  const int dfd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(fd);
  return dfd;
}

// Walks the open directory `fd` (which it closes).
void WalkDir(int fd, int depth, Walk& walk) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    const int child = Take(dirfd(d), e->d_name, walk);
    if (child < 0) continue;
    if (depth < kMaxDepth) {
      WalkDir(child, depth + 1, walk);
    } else {
      close(child);
    }
  }
  closedir(d);
}

// The descriptor of the directory `rel` beneath `root_fd` through openat2, refusing every link;
// -1 with errno set (ENOSYS: the kernel has no openat2).
int OpenNoLinksAt2(int root_fd, const std::string& rel) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int again = 0;; ++again) {
    const long fd = syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the walk.
    if (errno != EINTR && (errno != EAGAIN || again >= base::kBeneathRetries)) return -1;
  }
}

// The stored working directory as a path relative to one of `roots` and that root's
// descriptor, or nothing when it lies in none. A root is taken as configured and with its
// links resolved (the node's own setting); below it nothing is resolved.
struct Located {
  base::Fd root;
  std::string rel;
};
std::optional<Located> Locate(const std::string& dir, const std::vector<std::string>& roots) {
  std::error_code ec;
  const std::string abs = base::CleanPath(std::filesystem::absolute(dir, ec).string());
  if (ec) return std::nullopt;
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::vector<std::string> forms = {base::CleanPath(root)};
    if (auto real = std::filesystem::canonical(root, ec); !ec) forms.push_back(real.string());
    for (const std::string& form : forms) {
      if (!base::IsPathInside(abs, form)) continue;
      base::Fd fd(open(form.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) continue;
      std::string rel = abs.size() > form.size() ? abs.substr(form.size()) : "";
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      return Located{std::move(fd), rel.empty() ? "." : rel};
    }
  }
  return std::nullopt;
}

}  // namespace

int OpenDirNoLinksByComponents(int root_fd, std::string_view rel) {
  int cur = openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 0;
  while (cur >= 0 && pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string part(rel.substr(pos, slash - pos));
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      close(cur);
      errno = EXDEV;
      return -1;
    }
    const int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

int OpenDirNoLinks(int root_fd, const std::string& rel) {
  const int fd = OpenNoLinksAt2(root_fd, rel);
  if (fd >= 0 || errno != ENOSYS) return fd;
  return OpenDirNoLinksByComponents(root_fd, rel);
}

base::Result<Handover> HandOverOnce(store::Querier& db, Accounts& accounts,
                                    const std::vector<std::string>& roots) {
  Handover out;
  if (geteuid() != 0) return out;
  VT_ASSIGN_OR_RETURN(int64_t recorded, db.QueryInt("SELECT COUNT(*) FROM workload_handover"));
  if (recorded > 0) return out;
  VT_ASSIGN_OR_RETURN(std::vector<store::ServiceDir> rows, store::ListServiceDirs(db));
  for (const store::ServiceDir& row : rows) {
    // Walked from a root by descriptor: a link anywhere below it (one swapped in for a folder
    // while the node starts, say) ends the walk there, so what is opened is what is checked.
    std::optional<Located> at = Locate(row.working_dir, roots);
    if (!at) continue;
    VT_ASSIGN_OR_RETURN(Account account, accounts.For(row.owner_id));
    const int fd = OpenDirNoLinks(at->root.get(), at->rel);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0 || st.st_uid == account.uid) {
      close(fd);
      continue;
    }
    Walk walk{.from = st.st_uid, .to = account.uid, .dev = st.st_dev};
    if (fchown(fd, account.uid, static_cast<gid_t>(-1)) == 0) ++walk.entries;
    WalkDir(fd, 0, walk);
    ++out.services;
    out.entries += walk.entries;
  }
  auto done = db.Exec("INSERT OR IGNORE INTO workload_handover (id, done_at) VALUES (1, ?)",
                      {db.clock().Now()});
  if (!done) return std::move(done).error();
  out.done = true;
  return out;
}

}  // namespace vt::workload
