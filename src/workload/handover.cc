#include "workload/handover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/paths.h"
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

bool InsideRoots(const std::string& dir, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    const std::filesystem::path r = std::filesystem::canonical(root, ec);
    if (!ec && base::IsPathInside(dir, r.string())) return true;
  }
  return false;
}

}  // namespace

base::Result<Handover> HandOverOnce(store::Querier& db, Accounts& accounts,
                                    const std::vector<std::string>& roots) {
  Handover out;
  if (geteuid() != 0) return out;
  VT_ASSIGN_OR_RETURN(int64_t recorded, db.QueryInt("SELECT COUNT(*) FROM workload_handover"));
  if (recorded > 0) return out;
  struct Row {
    std::string owner;
    std::string dir;
  };
  std::vector<Row> rows;
  VT_TRY(
      db.Query("SELECT COALESCE(owner_id, ''), working_dir FROM services "
               "WHERE COALESCE(working_dir, '') != ''",
               {}, [&](store::Row& r) {
                 rows.push_back({r.Text(0), r.Text(1)});
                 return r.status();
               }));
  for (const Row& row : rows) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(row.dir, ec);
    if (ec || !InsideRoots(real.string(), roots)) continue;
    VT_ASSIGN_OR_RETURN(Account account, accounts.For(row.owner));
    const int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid == 0 || st.st_uid == account.uid) {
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
