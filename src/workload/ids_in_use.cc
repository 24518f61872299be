/*
 * Collects the user ids within a range that own entries in some directory trees or belong to
 * running processes. The trees are walked first, then the numeric entries of the proc directory
 * are read, and both feed one Scan, whose Note drops ids outside the range. What cannot be opened
 * or read is skipped without an error.
 */
#include "workload/ids_in_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"

namespace vt::workload {
namespace {

struct Scan {
  uid_t first = 0;
  uid_t last = 0;
  int64_t left = kMaxScannedEntries;
  std::set<uid_t>* out = nullptr;

  void Note(uid_t uid) {
    if (uid >= first && uid <= last) out->insert(uid);
  }
};

// Notes the owners of everything in the open directory `fd` (which it closes) and below.
void ScanDir(int fd, int depth, Scan& scan) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The budget is shared by all trees and stays negative once spent, so each enclosing level
    // stops at its next entry too. With 1 left, one more entry is examined and the second ends the
    // loop.
    if (--scan.left < 0) break;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    scan.Note(st.st_uid);
    // A directory found at the depth limit still has its owner noted; only its contents are
    // skipped.
    if (!S_ISDIR(st.st_mode) || depth >= kMaxScanDepth) continue;
    const int child = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) ScanDir(child, depth + 1, scan);
  }
  closedir(d);
}

}  // namespace

std::vector<uid_t> ParseStatusUIDs(std::string_view status) {
  std::vector<uid_t> out;
  for (const std::string& whole : base::Split(status, '\n')) {
    std::string_view line = whole;
    if (!base::StartsWith(line, "Uid:")) continue;
    line.remove_prefix(4);
    // "Uid:\t1000\t1000\t0\t0" yields 1000, 1000, 0, 0. Text that is not a number ends the loop
    // and keeps the ids before it.
    while (!line.empty()) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      uid_t uid = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
      if (ec != std::errc()) break;
      out.push_back(uid);
      line.remove_prefix(static_cast<size_t>(end - line.data()));
    }
    break;
  }
  return out;
}

std::set<uid_t> IDsInUse(const std::vector<std::string>& trees, const std::string& proc_dir,
                         uid_t first, uid_t last) {
  std::set<uid_t> out;
  Scan scan{.first = first, .last = last, .out = &out};
  for (const std::string& tree : trees) {
    if (tree.empty()) continue;
    // Unlike the entries below it, the tree's own path may be a link.
    const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0) scan.Note(st.st_uid);
    ScanDir(fd, 0, scan);
  }
  if (DIR* d = opendir(proc_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string_view n = e->d_name;
      if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
      auto text = base::ReadFile(proc_dir + "/" + std::string(n) + "/status");
      if (!text) continue;  // it ended meanwhile
      for (uid_t uid : ParseStatusUIDs(*text)) scan.Note(uid);
    }
    closedir(d);
  }
  return out;
}

}  // namespace vt::workload
