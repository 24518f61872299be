#include "maildir/uidlist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "base/beneath.h"
#include "base/dropped.h"
#include "base/files.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"

namespace vt::maildir {
namespace {

constexpr size_t kMaxLine = 65536;

bool ParseU32(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

template <typename Stamp>
Stamp StampOf(const struct stat& st) {
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

}  // namespace

uint32_t UIDList::NowValidity() const {
  const auto v = static_cast<uint32_t>(clock_.Now().Unix());
  return v == 0 ? 1 : v;
}

std::string_view MessageBaseName(std::string_view name) {
  const size_t info = name.find(":2,");
  return info == std::string_view::npos ? name : name.substr(0, info);
}

base::Result<std::unique_ptr<UIDList>> UIDList::Open(const std::string& dir,
                                                     const base::Clock& clock,
                                                     std::shared_ptr<MessageCache> cache) {
  if (auto made = base::MakeDirs(dir, 0750); !made)
    return base::Wrap(made.error(), "load UID list");
  if (cache == nullptr) cache = std::make_shared<MessageCache>();
  std::unique_ptr<UIDList> list(
      new UIDList(dir + "/" + std::string(kUIDListFile), clock, std::move(cache)));
  std::optional<FileStamp> read_from;
  bool renewed = false;
  if (auto loaded = list->Load(&read_from, &renewed); !loaded) {
    return base::Wrap(loaded.error(), "load UID list");
  }
  base::MutexLock lock(list->save_mu_);
  list->read_from_ = read_from;
  if (renewed) {
    // The new validity is kept before any UID is handed out under it; a failed write leaves
    // it pending, for the saver and the destructor.
    list->marked_ = true;
    list->dirty_ = true;
    if (auto saved = list->Save(); !saved) {
      base::Logf("[imap] save UID list {}: {}", list->path_, saved.error().message());
    }
  }
  return list;
}

UIDList::~UIDList() {
  StopSaver();
  // The last chance to keep what was assigned: a failure here loses it, and after a reopen
  // those UIDs would be handed out again, so it is counted and logged.
  base::DropError("UID list assignments", Flush());
}

void UIDList::StopSaver() {
  if (!saver_.joinable()) return;
  saver_.request_stop();
  save_cv_.notify_all();
  saver_.join();
  saver_ = std::jthread();
}

bool UIDList::Park() {
  StopSaver();
  base::MutexLock lock(save_mu_);
  if (dirty_) {
    if (auto saved = Save(); !saved) {
      base::Logf("[imap] save UID list {}: {}", path_, saved.error().message());
      return false;
    }
  }
  return read_from_.has_value();
}

bool UIDList::Unchanged() const {
  base::MutexLock lock(save_mu_);
  if (!read_from_ || dirty_) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return StampOf<FileStamp>(st) == *read_from_;
}

base::Status UIDList::Load(std::optional<FileStamp>* read_from, bool* renewed) {
  base::WriterLock lock(mu_);
  struct stat mark {};
  if (::stat(mark_path_.c_str(), &mark) == 0) {
    *renewed = true;
  } else if (errno != ENOENT) {
    return base::OSError("stat", mark_path_, errno);
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return base::OSError("open", path_, errno);
    validity_ = NowValidity();
    return base::Ok();
  }
  const base::Fd file(fd);
  // What identifies the bytes read: taken before the read, so that a write during it moves the
  // change time past the stamp.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::OSError("stat", path_, errno);
  const auto stamp = StampOf<FileStamp>(st);
  const int64_t read_at_ns = base::Time::Now().UnixNano();
  // Read whole, then parsed in place: a list of a big folder has tens of thousands of lines.
  // Into the string itself, not a buffer on the stack: sessions run on small stacks. Sized from
  // the stamp; a file that grows meanwhile is read to its end all the same.
  std::string text;
  for (size_t got = 0;;) {
    if (text.size() - got < 4096) text.resize(std::max<size_t>(got + 65536, stamp.size + 1));
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OSError("read", path_, errno);
    }
    got += static_cast<size_t>(n);
    if (n == 0) {
      text.resize(got);
      break;
    }
  }
  bool first = true;
  bool header = false;
  // UIDs already given to a name of this file.
  std::unordered_set<uint32_t> claimed;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (line.size() > kMaxLine) return base::InvalidArgument(path_ + ": line too long");
    if (first) {
      first = false;
      const std::vector<std::string> parts = base::Split(line, ' ');
      uint32_t validity = 0;
      uint32_t next = 0;
      if (parts.size() == 3 && parts[0] == "1" && ParseU32(parts[1], &validity) &&
          ParseU32(parts[2], &next) && validity != 0 && next != 0) {
        validity_ = validity;
        next_uid_ = next;
        header = true;
        continue;
      }
      // A damaged header makes the whole list untrustworthy: start afresh under a new
      // validity, which tells clients to drop what they cached.
      break;
    }
    const size_t blank = line.find(' ');
    uint32_t uid = 0;
    if (blank == std::string_view::npos || blank == 0 || !ParseU32(line.substr(0, blank), &uid) ||
        uid == 0) {
      continue;
    }
    // A UID that a line before gave to another name (a damaged list, or one another server
    // wrote) stays with that name: two messages under one UID would let a client's command
    // meant for one reach the other. The later name gets a new UID when it is asked for.
    if (!claimed.insert(uid).second) continue;
    mappings_[std::string(MessageBaseName(line.substr(blank + 1)))] = uid;
    // A next UID at or below a listed one would hand out that UID a second time.
    if (uid >= next_uid_ && uid != UINT32_MAX) next_uid_ = uid + 1;
  }
  if (!header) {
    mappings_.clear();
    next_uid_ = 1;
    validity_ = NowValidity();
    return base::Ok();
  }
  if (*renewed) {
    // A write failed after UIDs beyond the file's were handed out under its validity: those
    // may belong to messages that are gone, so none of them is given again under it.
    const uint32_t old = validity_;
    validity_ = NowValidity();
    if (validity_ == old) validity_ = old == UINT32_MAX ? 1 : old + 1;
    return base::Ok();
  }
  // Only a read more than a second after the file's last change can tell a later change by
  // its change time: one within the file system's time granularity may share it.
  constexpr int64_t kSettled = 1'000'000'000;
  if (read_at_ns - stamp.ctime_ns > kSettled) *read_from = stamp;
  return base::Ok();
}

uint32_t UIDList::GetUID(std::string_view name) {
  const std::string_view key = MessageBaseName(name);
  {
    base::ReaderLock lock(mu_);
    if (auto it = mappings_.find(key); it != mappings_.end()) return it->second;
  }
  uint32_t uid = 0;
  {
    base::WriterLock lock(mu_);
    if (auto it = mappings_.find(key); it != mappings_.end()) return it->second;
    if (next_uid_ == UINT32_MAX) {
      // Every UID is taken (a damaged or crafted list can claim so): number the folder afresh
      // under a new validity, which tells clients to drop what they cached, rather than let
      // the next UID wrap to 0 and hand out UIDs a second time.
      mappings_.clear();
      const uint32_t old = validity_;
      validity_ = NowValidity();
      if (validity_ == old) validity_ = old == UINT32_MAX ? 1 : old + 1;
      next_uid_ = 1;
      ++renumbered_;
    }
    uid = next_uid_++;
    mappings_.emplace(std::string(key), uid);
  }
  ScheduleSave();
  return uid;
}

std::shared_ptr<const UIDList::Numbering> UIDList::Number(
    const std::shared_ptr<const std::vector<MessageFile>>& files) {
  base::MutexLock numbering(number_mu_);
  auto renumbered = [this] {
    base::ReaderLock lock(mu_);
    return renumbered_;
  };
  if (numbering_ != nullptr && numbered_files_ == files && numbered_at_ == renumbered()) {
    return numbering_;
  }
  for (;;) {
    const uint64_t before = renumbered();
    auto built = std::make_shared<Numbering>();
    built->uids.resize(files->size());
    {
      // One pass under one lock for the names already numbered, which are nearly all of them.
      base::ReaderLock lock(mu_);
      for (size_t i = 0; i < files->size(); ++i) {
        auto it = mappings_.find(MessageBaseName((*files)[i].name));
        if (it != mappings_.end()) built->uids[i] = it->second;
      }
    }
    // No UID is 0: those are the names still to number.
    for (size_t i = 0; i < files->size(); ++i) {
      if (built->uids[i] == 0) built->uids[i] = GetUID((*files)[i].name);
    }
    {
      base::ReaderLock lock(mu_);
      // Numbered afresh meanwhile: the UIDs taken before belong to the old validity.
      if (renumbered_ != before) continue;
      built->validity = validity_;
    }
    numbered_files_ = files;
    numbering_ = std::move(built);
    numbered_at_ = before;
    return numbering_;
  }
}

uint32_t UIDList::NextUID() const {
  base::ReaderLock lock(mu_);
  return next_uid_;
}

uint32_t UIDList::Validity() const {
  base::ReaderLock lock(mu_);
  return validity_;
}

size_t UIDList::size() const {
  base::ReaderLock lock(mu_);
  return mappings_.size();
}

int UIDList::saves() const {
  base::MutexLock lock(save_mu_);
  return saves_;
}

void UIDList::ScheduleSave() {
  base::MutexLock lock(save_mu_);
  dirty_ = true;
  save_at_ = clock_.Monotonic() + kSaveDelay;
  if (!saver_.joinable()) {
    auto saver =
        base::StartThread("UID list saver", [this](std::stop_token stop) { SaverLoop(stop); });
    if (!saver) {
      // No thread for the delayed write (logged and counted): write now, so no UID given out
      // goes unsaved; the next assignment tries the thread again.
      if (auto saved = Save(); !saved) {
        base::Logf("[imap] save UID list {}: {}", path_, saved.error().message());
      }
      return;
    }
    saver_ = std::move(*saver);
  }
  save_cv_.notify_all();
}

void UIDList::SaverLoop(std::stop_token stop) {
  base::MutexLock lock(save_mu_);
  while (!stop.stop_requested()) {
    if (!dirty_) {
      save_cv_.wait(lock.native(), stop, [this]() VT_REQUIRES(save_mu_) { return dirty_; });
      continue;
    }
    // Each new assignment moves save_at_ on, so a burst is written once, after its last.
    const base::Clock::MonoTime at = save_at_;
    if (clock_.Monotonic() < at) {
      lock.Unlock();
      const bool woke = clock_.SleepUntil(at, stop);
      lock.Lock();
      if (!woke) break;
      continue;  // look again: the burst may have gone on, or a Flush saved it meanwhile
    }
    if (auto saved = Save(); !saved) {
      base::Logf("[imap] save UID list {}: {}", path_, saved.error().message());
      // The list stays dirty; try again later rather than at once, so a disk that keeps
      // refusing is not hammered.
      save_at_ = clock_.Monotonic() + kRetryDelay;
    }
  }
}

base::Status UIDList::Flush() {
  base::MutexLock lock(save_mu_);
  if (!dirty_) return base::Ok();
  return Save();
}

base::Status UIDList::Save() {
  std::string text;
  {
    base::ReaderLock lock(mu_);
    text = fmt::format("1 {} {}\n", validity_, next_uid_);
    for (const auto& [name, uid] : mappings_) {
      // A next UID at or below a given one would hand that UID out a second time. The last UID
      // a list may carry is never handed out (the folder is numbered afresh instead), so a
      // list that carries it, damaged or crafted, keeps its next UID below it.
      VT_INVARIANT(uid < next_uid_ || uid == UINT32_MAX,
                   "UID list next UID at or below a given UID");
      text += fmt::format("{} {}\n", uid, name);
    }
  }
  ++saves_;
  // From the first byte written the file is no longer known to be the one read.
  read_from_.reset();
  // Only a written file clears the pending mark: a list marked clean after a failed write would
  // never be written again, and after a reopen its UIDs would be handed out a second time.
  // Assignments made meanwhile wait on save_mu_, which is held here, and mark the list again.
  if (auto written = base::WriteFileAtomic(path_, text, 0640); !written) {
    Mark();
    return written;
  }
  dirty_ = false;
  Unmark();
  return base::Ok();
}

void UIDList::Mark() {
  if (marked_) return;
  const int fd = ::open(mark_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Nothing more can be done: the UIDs stay pending in memory, and are written once the disk
    // takes them.
    base::Logf("[imap] mark UID list {} unsaved: {}", path_,
               base::OSError("open", mark_path_, errno).message());
    return;
  }
  ::close(fd);
  const std::string dir = mark_path_.substr(0, mark_path_.rfind('/'));
  if (auto synced = base::SyncDir(dir); !synced) {
    base::Logf("[imap] mark UID list {} unsaved: {}", path_, synced.error().message());
    return;
  }
  marked_ = true;
}

void UIDList::Unmark() {
  if (!marked_) return;
  if (::unlink(mark_path_.c_str()) != 0 && errno != ENOENT) {
    base::Logf("[imap] UID list {} saved, its unsaved mark stays: {}", path_,
               base::OSError("unlink", mark_path_, errno).message());
    return;
  }
  // Not synced: a mark that comes back after a power cut costs only a new validity.
  marked_ = false;
}

}  // namespace vt::maildir
