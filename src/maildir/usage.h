// The usage figures of the mailboxes of one mail tree (bytes of every file below each mailbox's
// Maildir directory), internal to the Maildir store. A figure is measured by a walk once, kept
// current by the owner's own changes, and corrected by a walk in the background once it is
// older than the refresh interval. At an orderly stop the figures are saved in one file of the
// mail root with the stamps of every directory below each Maildir, so that after a start a
// mailbox whose directories are all as they were at the stop gets its figure without a walk.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace vt::maildir::internal {

// The file in the mail root that holds the figures saved at the last orderly stop.
inline constexpr std::string_view kUsageFile = ".usage-figures";

// What identifies the entries of one directory: any entry added, removed or renamed in it, and
// any subdirectory made or removed, changes its modification and change times (or its link
// count).
struct DirStamp {
  std::string rel;  // below the Maildir directory; "." for itself
  uint64_t dev = 0, ino = 0, nlink = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const DirStamp&) const = default;
};

// The stamps of the Maildir directory `mailbox` and of every directory below it, the tree's
// order. A directory changed less than `settled` before now fails with kUnavailable (its times
// could still take a change that leaves them equal), a tree deeper than 16 levels otherwise.
base::Result<std::vector<DirStamp>> StampTree(const std::string& mailbox,
                                              std::chrono::nanoseconds settled);

class UsageBook {
 public:
  // `settled`: see Save.
  UsageBook(std::string root, std::chrono::steady_clock::duration refresh,
            std::chrono::nanoseconds settled);
  ~UsageBook();

  // Adds `delta` bytes to the figure of `mailbox`, when it has one.
  void Add(const std::string& mailbox, int64_t delta);
  // Forgets every figure, saved ones too, of a path at or below `prefix`.
  void Forget(const std::string& prefix);
  // The kept figure of `mailbox`; else the one saved at the last stop, when its directories
  // are as they were then (it is kept from now on); else nullopt. A kept figure older than the
  // refresh interval is still given, and its mailbox queued for a walk.
  std::optional<int64_t> Kept(const std::string& mailbox);
  void Set(const std::string& mailbox, int64_t bytes,
           std::chrono::steady_clock::time_point measured);
  // Bytes of every non-directory entry below the Maildir `mailbox`. A message moved or removed
  // during the walk is simply not counted.
  static base::Result<int64_t> Walk(const std::string& mailbox);
  // Writes every figure (and each saved one not used since the start) with its directories'
  // stamps to the usage file, durably. Mailboxes whose directories changed less than `settled`
  // ago are read again once that much time has passed (one wait for all); a mailbox whose
  // directories change while they are read is left out: it is walked after the next start.
  base::Status Save();

 private:
  struct Figure {
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point measured;
    bool correcting = false;  // a walk is queued or under way
  };
  struct Saved {
    int64_t bytes = 0;
    std::vector<DirStamp> dirs;
  };
  void Correct(std::stop_token stop);
  // Reads the usage file once, at the first call.
  void LoadSaved() VT_REQUIRES(mu_);

  const std::string root_;
  const std::chrono::steady_clock::duration refresh_;
  const std::chrono::nanoseconds settled_;
  base::Mutex mu_;
  std::map<std::string, Figure, std::less<>> figures_ VT_GUARDED_BY(mu_);
  bool loaded_ VT_GUARDED_BY(mu_) = false;
  std::map<std::string, Saved, std::less<>> saved_ VT_GUARDED_BY(mu_);  // not used yet
  std::deque<std::string> due_ VT_GUARDED_BY(mu_);  // mailboxes waiting for their walk
  std::condition_variable_any wake_;                // a mailbox became due
  std::jthread corrector_;                          // started by the first mailbox due
};

}  // namespace vt::maildir::internal
