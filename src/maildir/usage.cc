#include "maildir/usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/dir_size.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"

namespace vt::maildir::internal {
namespace {

constexpr std::string_view kHeader = "vantrell mailbox usage 1";
constexpr int kMaxDepth = 16;

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

DirStamp StampOf(std::string rel, const struct stat& st) {
  return {std::move(rel),
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          st.st_nlink,
          Nanos(st.st_mtim),
          Nanos(st.st_ctim)};
}

std::string Below(const std::string& rel, std::string_view name) {
  return rel == "." ? std::string(name) : rel + "/" + std::string(name);
}

// Adds the stamps of `dir` (the directory `rel` of the tree, already stamped as `st`) and of
// every directory below it.
base::Status StampBelow(const std::string& root, const std::string& rel, const struct stat& st,
                        int depth, int64_t newest_ns, std::vector<DirStamp>* out) {
  if (depth > kMaxDepth) return base::FailedPrecondition("mail tree too deep: " + root);
  if (Nanos(st.st_ctim) > newest_ns || Nanos(st.st_mtim) > newest_ns) {
    return base::Error(base::ErrorCode::kUnavailable, "changed just now: " + rel);
  }
  out->push_back(StampOf(rel, st));
  // A directory's link count is 2 plus its subdirectories where the file system counts them:
  // one of 2 has none, and its entries (a folder's messages) need not be read.
  if (st.st_nlink == 2) return base::Ok();
  const std::string path = rel == "." ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::OSError("open", path, errno);
  std::vector<std::string> subdirs;
  for (const dirent* e = ::readdir(d); e != nullptr; e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      subdirs.emplace_back(name);
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat sub {};
      if (::fstatat(::dirfd(d), e->d_name, &sub, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(sub.st_mode)) {
        subdirs.emplace_back(name);
      }
    }
  }
  ::closedir(d);
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& name : subdirs) {
    const std::string sub_rel = Below(rel, name);
    struct stat sub {};
    if (::lstat((root + "/" + sub_rel).c_str(), &sub) != 0) {
      return base::OSError("stat", root + "/" + sub_rel, errno);
    }
    VT_TRY(StampBelow(root, sub_rel, sub, depth + 1, newest_ns, out));
  }
  return base::Ok();
}

// True when every directory of `dirs` still has its stamp. The set of directories is then the
// same too: a directory made or removed would have changed its parent's stamp.
bool Unchanged(const std::string& mailbox, const std::vector<DirStamp>& dirs) {
  for (const DirStamp& saved : dirs) {
    struct stat st {};
    const std::string path = saved.rel == "." ? mailbox : mailbox + "/" + saved.rel;
    const int rc = saved.rel == "." ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode) || !(StampOf(saved.rel, st) == saved)) return false;
  }
  return !dirs.empty();
}

bool ParseU64(std::string_view text, uint64_t* out) {
  long long v = 0;
  if (!base::ParseInt64(text, &v) || v < 0) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// Splits `line` into `n` blank-separated fields and the rest (which may hold blanks).
bool Fields(std::string_view line, size_t n, std::vector<std::string_view>* out,
            std::string_view* rest) {
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    out->push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  *rest = line;
  return !rest->empty();
}

}  // namespace

base::Result<std::vector<DirStamp>> StampTree(const std::string& mailbox,
                                              std::chrono::nanoseconds settled) {
  struct stat st {};
  if (::stat(mailbox.c_str(), &st) != 0) return base::OSError("stat", mailbox, errno);
  if (!S_ISDIR(st.st_mode)) return base::FailedPrecondition("not a directory: " + mailbox);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<DirStamp> out;
  VT_TRY(StampBelow(mailbox, ".", st, 0, Nanos(now) - settled.count(), &out));
  return out;
}

UsageBook::UsageBook(std::string root, std::chrono::steady_clock::duration refresh,
                     std::chrono::nanoseconds settled)
    : root_(std::move(root)), refresh_(refresh), settled_(settled) {}

UsageBook::~UsageBook() {
  if (corrector_.joinable()) {
    corrector_.request_stop();
    corrector_.join();
  }
}

void UsageBook::Add(const std::string& mailbox, int64_t delta) {
  base::MutexLock lock(mu_);
  if (auto it = figures_.find(mailbox); it != figures_.end()) {
    it->second.bytes = std::max<int64_t>(0, it->second.bytes + delta);
  }
}

void UsageBook::Forget(const std::string& prefix) {
  base::MutexLock lock(mu_);
  LoadSaved();
  auto below = [&](const auto& f) {
    return f.first == prefix || f.first.starts_with(prefix + "/");
  };
  std::erase_if(figures_, below);
  std::erase_if(saved_, below);
}

std::optional<int64_t> UsageBook::Kept(const std::string& mailbox) {
  base::MutexLock lock(mu_);
  auto it = figures_.find(mailbox);
  if (it == figures_.end()) {
    LoadSaved();
    auto saved = saved_.extract(mailbox);
    if (saved.empty()) return std::nullopt;
    // Checked under the lock (a few stats): a delivery that changes a directory after the
    // check counts its bytes by Add once the figure is in place, and one whose Add came before
    // the check changed a directory the check then sees.
    if (!Unchanged(mailbox, saved.mapped().dirs)) return std::nullopt;
    it = figures_.emplace(mailbox, Figure{saved.mapped().bytes, std::chrono::steady_clock::now()})
             .first;
  }
  Figure& f = it->second;
  if (!f.correcting && std::chrono::steady_clock::now() - f.measured >= refresh_) {
    if (!corrector_.joinable()) {
      auto started = base::StartThread("mail usage corrector",
                                       [this](std::stop_token stop) { Correct(stop); });
      // No thread (logged and counted): the figure is given as it is, and the mailbox stays
      // due, so the next call tries again.
      if (!started) return f.bytes;
      corrector_ = std::move(*started);
    }
    f.correcting = true;
    due_.push_back(mailbox);
    wake_.notify_one();
  }
  return f.bytes;
}

void UsageBook::Set(const std::string& mailbox, int64_t bytes,
                    std::chrono::steady_clock::time_point measured) {
  base::MutexLock lock(mu_);
  figures_[mailbox] = {bytes, measured, false};
  saved_.erase(mailbox);
}

void UsageBook::Correct(std::stop_token stop) {
  base::MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock.native(), stop, [this]() VT_REQUIRES(mu_) { return !due_.empty(); });
    if (stop.stop_requested()) return;
    const std::string mailbox = std::move(due_.front());
    due_.pop_front();
    lock.Unlock();
    const auto started = std::chrono::steady_clock::now();
    auto walked = Walk(mailbox);
    lock.Lock();
    // A mailbox removed meanwhile keeps no figure; a failed walk keeps the old one, to be
    // tried again after another interval.
    auto it = figures_.find(mailbox);
    if (it == figures_.end()) continue;
    it->second.correcting = false;
    it->second.measured = started;
    if (walked) it->second.bytes = *walked;
  }
}

base::Result<int64_t> UsageBook::Walk(const std::string& mailbox) {
  base::DirSize size;
  VT_TRY(base::MeasureDir(mailbox, {.follow_root_link = true}, &size));
  return static_cast<int64_t>(size.bytes);
}

void UsageBook::LoadSaved() {
  if (loaded_) return;
  loaded_ = true;
  auto text = base::ReadFile(root_ + "/" + std::string(kUsageFile));
  if (!text) return;  // none saved (a first start, or one after a crash of a node without it)
  std::string_view rest = *text;
  auto next_line = [&rest](std::string_view* line) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    *line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(&line) || line != kHeader) return;
  std::map<std::string, Saved, std::less<>> read;
  std::vector<std::string_view> f;
  std::string_view name;
  Saved* current = nullptr;
  while (next_line(&line)) {
    uint64_t v[5] = {};
    if (line.starts_with("m ") && Fields(line.substr(2), 1, &f, &name) && ParseU64(f[0], v)) {
      current = &read[root_ + "/" + std::string(name)];
      current->bytes = static_cast<int64_t>(v[0]);
      continue;
    }
    if (current != nullptr && line.starts_with("d ") && Fields(line.substr(2), 5, &f, &name) &&
        ParseU64(f[0], &v[0]) && ParseU64(f[1], &v[1]) && ParseU64(f[2], &v[2]) &&
        ParseU64(f[3], &v[3]) && ParseU64(f[4], &v[4])) {
      current->dirs.push_back({std::string(name), v[0], v[1], v[2], static_cast<int64_t>(v[3]),
                               static_cast<int64_t>(v[4])});
      continue;
    }
    base::Logf("[email] ignoring the saved mailbox usage: {} holds a line it cannot read",
               std::string(kUsageFile));
    return;
  }
  saved_ = std::move(read);
}

base::Status UsageBook::Save() {
  std::map<std::string, Saved, std::less<>> out;
  std::vector<std::string> mailboxes;
  {
    base::MutexLock lock(mu_);
    LoadSaved();
    out = saved_;
    for (const auto& [mailbox, figure] : figures_) mailboxes.push_back(mailbox);
  }
  // The stamps, the figure, the stamps again: a change between them leaves the mailbox out.
  // True when the mailbox is to be tried again, its directories having changed just now.
  auto save_one = [&](const std::string& mailbox) {
    auto before = StampTree(mailbox, settled_);
    if (!before) return before.error().code() == base::ErrorCode::kUnavailable;
    std::optional<int64_t> bytes;
    {
      base::MutexLock lock(mu_);
      if (auto it = figures_.find(mailbox); it != figures_.end()) bytes = it->second.bytes;
    }
    auto after = StampTree(mailbox, settled_);
    if (bytes && after && *after == *before) out[mailbox] = {*bytes, std::move(*before)};
    return false;
  };
  std::vector<std::string> unsettled;
  for (const std::string& mailbox : mailboxes) {
    out.erase(mailbox);
    if (save_one(mailbox)) unsettled.push_back(mailbox);
  }
  // Mail that arrived in the last moments before the stop: one wait for them all, once.
  if (!unsettled.empty()) {
    std::this_thread::sleep_for(settled_);
    for (const std::string& mailbox : unsettled) save_one(mailbox);
  }
  std::string text = std::string(kHeader) + "\n";
  const std::string prefix = root_ + "/";
  for (const auto& [mailbox, saved] : out) {
    // One name a line: a name holding a line break is not saved (it is walked instead).
    const bool one_line = std::none_of(saved.dirs.begin(), saved.dirs.end(), [](const DirStamp& d) {
      return d.rel.find('\n') != std::string::npos;
    });
    if (!mailbox.starts_with(prefix) || mailbox.find('\n') != std::string::npos || !one_line) {
      continue;
    }
    fmt::format_to(std::back_inserter(text), "m {} {}\n", saved.bytes,
                   std::string_view(mailbox).substr(prefix.size()));
    for (const DirStamp& d : saved.dirs) {
      fmt::format_to(std::back_inserter(text), "d {} {} {} {} {} {}\n", d.dev, d.ino, d.nlink,
                     d.mtime_ns, d.ctime_ns, d.rel);
    }
  }
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return base::Ok();  // no mail tree, nothing to keep
  return base::WriteFileAtomic(root_ + "/" + std::string(kUsageFile), text, 0600);
}

}  // namespace vt::maildir::internal
