// UIDList gives every message of one mail folder a stable IMAP UID and keeps the folder's next
// UID and UIDVALIDITY, in a small text file "dovecot-uidlist" (version-1 layout: a header line
// "1 <validity> <next uid>", then one "<uid> <name>" line per message). Entries are keyed by the
// message's base name (the file name before its ":2," info suffix), so a flag change, which
// renames the file, keeps its UID. Entries are only ever added.
//
// The list also holds the folder's MessageCache, so that every session of the folder shares one;
// the cache may outlive the list (see FolderCaches).
//
// New assignments are written back by a saver thread 100 ms (of the list's clock) after the
// last of a burst, and at the latest when the list is parked or destroyed. A write that fails
// leaves the mark "dovecot-uidlist.unsaved" beside the file until a write succeeds: UIDs may
// then have been handed out that the file does not hold, so a list opened while the mark is
// there takes a new validity rather than hand any of them out again. A list that no
// session holds may be kept, parked, for a later one (see FolderCaches), which reuses it only
// while the file is provably the one it was read from (Unchanged). All methods but Park are
// thread-safe; the clock must outlive the list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "maildir/message_cache.h"

namespace vt::maildir {

inline constexpr std::string_view kUIDListFile = "dovecot-uidlist";
inline constexpr std::string_view kUnsavedMark = "dovecot-uidlist.unsaved";

// The base of a message file name: the text before its first ":2," (the whole name without one).
std::string_view MessageBaseName(std::string_view name);

class UIDList {
 public:
  // Opens the list in `dir` (created with its parents, mode 0750, when missing). A missing file,
  // or one whose first line is not a valid header, gives an empty list with next UID 1 and the
  // current Unix time (cut to 32 bits, at least 1) as validity. With the unsaved mark beside
  // it, the file's entries keep their UIDs under a new validity (the current time, or one more
  // than the file's when that is the same), written back at once. Any other read failure, or a line
  // over 65536 bytes: "load UID list: <cause>". The saver waits on `clock`, which also gives
  // the time of a new validity. The list uses `cache` as the folder's cache (a new one when
  // null).
  static base::Result<std::unique_ptr<UIDList>> Open(
      const std::string& dir, const base::Clock& clock = base::RealClock::Get(),
      std::shared_ptr<MessageCache> cache = nullptr);
  // Saves pending assignments.
  ~UIDList();
  UIDList(const UIDList&) = delete;
  UIDList& operator=(const UIDList&) = delete;

  // The UID of the message, assigned from the next UID when it has none.
  uint32_t GetUID(std::string_view name);
  uint32_t NextUID() const;

  // The UIDs of a listing's messages in its order (those without one assigned, as GetUID
  // does), with the validity they hold under.
  struct Numbering {
    std::vector<uint32_t> uids;
    uint32_t validity = 0;
  };
  // The Numbering of `files`, built once and shared: every caller asking with the same listing
  // (the same object) gets the same one, until the folder is numbered afresh. A name's UID
  // never changes otherwise, so it stays right however many UIDs are given out after it.
  std::shared_ptr<const Numbering> Number(
      const std::shared_ptr<const std::vector<MessageFile>>& files);
  MessageCache& cache() { return *cache_; }
  uint32_t Validity() const;

  // Writes the list now when assignments are pending; the saver thread's delayed write does
  // the same. The file is replaced whole through "<path>.tmp" and a rename. A failed write
  // leaves the assignments pending (the next Flush, the saver kRetryDelay later and the
  // destructor write them again) and the unsaved mark in place; the first write that succeeds
  // removes the mark.
  base::Status Flush();
  // How many times the file was written (tests).
  int saves() const;
  // The number of names with a UID.
  size_t size() const;

  // Stops the saver thread and writes pending assignments, for a list that no other thread
  // uses any more (the next GetUID starts the saver again). True when the list may be kept for
  // reuse: nothing is pending and Unchanged may still hold. A failed write is logged.
  bool Park();
  // True when the list holds exactly what its file holds: the list was read from the file with
  // a valid header and has not written it since, nothing is pending, and the file now has the
  // device, inode, size, modification time and change time it was read under. The read came
  // more than a second after that change time (else this never holds), so a later change,
  // which moves the change time on and which no program can set back, cannot hide behind an
  // equal time.
  bool Unchanged() const;
  const std::shared_ptr<MessageCache>& shared_cache() const { return cache_; }

  static constexpr base::Duration kSaveDelay = std::chrono::milliseconds(100);
  static constexpr base::Duration kRetryDelay = std::chrono::seconds(1);

 private:
  friend class UIDListTestPeer;
  UIDList(std::string path, const base::Clock& clock, std::shared_ptr<MessageCache> cache)
      : path_(std::move(path)),
        mark_path_(path_.substr(0, path_.rfind('/') + 1) + std::string(kUnsavedMark)),
        clock_(clock),
        cache_(std::move(cache)) {}
  // What identifies the content of the list's file.
  struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // Runs before the list is shared; takes mu_ all the same, so the analysis sees every access
  // of the guarded members under it. Sets `read_from` to the stamp of the file read when the
  // list may be reused for as long as the file keeps that stamp (see Unchanged).
  // Sets `renewed` when the unsaved mark made it take a new validity.
  base::Status Load(std::optional<FileStamp>* read_from, bool* renewed);
  base::Status Save() VT_REQUIRES(save_mu_);
  // Leaves the unsaved mark (once), or removes it after a write that succeeded.
  void Mark() VT_REQUIRES(save_mu_);
  void Unmark() VT_REQUIRES(save_mu_);
  void ScheduleSave();
  void StopSaver();
  void SaverLoop(std::stop_token stop);
  uint32_t NowValidity() const;

  const std::string path_;
  const std::string mark_path_;
  const base::Clock& clock_;
  const std::shared_ptr<MessageCache> cache_;  // never null

  mutable base::SharedMutex mu_;
  // Hashed, not ordered: SELECT looks up every message of the folder, and names share long
  // prefixes (their time). The file's entry order is not defined.
  std::unordered_map<std::string, uint32_t, base::TextHash, std::equal_to<>> mappings_
      VT_GUARDED_BY(mu_);
  uint32_t next_uid_ VT_GUARDED_BY(mu_) = 1;
  uint32_t validity_ VT_GUARDED_BY(mu_) = 0;
  // How many times every UID was taken and the folder numbered afresh.
  uint64_t renumbered_ VT_GUARDED_BY(mu_) = 0;

  // Taken before mu_. The last Numbering built, for the listing `numbered_files_` (held, so
  // that no other listing can take its address) after `numbered_at_` renumberings.
  base::Mutex number_mu_;
  std::shared_ptr<const std::vector<MessageFile>> numbered_files_ VT_GUARDED_BY(number_mu_);
  std::shared_ptr<const Numbering> numbering_ VT_GUARDED_BY(number_mu_);
  uint64_t numbered_at_ VT_GUARDED_BY(number_mu_) = 0;

  mutable base::Mutex save_mu_;          // Serialises saves and guards the saver's state.
  std::condition_variable_any save_cv_;  // Signals the first assignment after a save.
  bool dirty_ VT_GUARDED_BY(save_mu_) = false;
  base::Clock::MonoTime save_at_ VT_GUARDED_BY(save_mu_);
  int saves_ VT_GUARDED_BY(save_mu_) = 0;
  // What identifies the file's content (see FileStamp); set by a load that found a valid header
  // more than a second after the file's last change, cleared by any write of the list.
  std::optional<FileStamp> read_from_ VT_GUARDED_BY(save_mu_);
  bool marked_ VT_GUARDED_BY(save_mu_) = false;  // the unsaved mark is (or may be) on disk
  std::jthread saver_;  // Started by the first assignment after the list was opened or parked.
};

}  // namespace vt::maildir
