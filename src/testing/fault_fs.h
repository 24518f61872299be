// FaultFs: the fault-injecting twin of base::FileSystem for tests. Built, it routes the
// file-system layer to itself until it goes away; it passes every call to the kernel, counts
// them by kind, and on request fails one of them, stops the "process" between two steps (every
// later call fails and changes nothing, as a kill would leave it), or takes away what a power
// cut would: data not yet synced, and renames and removals whose directory was not synced since.
// One per test; thread-safe.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"

namespace vt::testing {

class FaultFs final : public base::FileSystem {
 public:
  // kSync is an fsync of a regular file, kSyncDir one of a directory.
  enum class Op { kOpen, kWrite, kSync, kSyncDir, kRename, kClose, kUnlink };

  FaultFs();
  ~FaultFs() override;

  // The `nth` call of `op` from now (1: the next one) fails with `err` and does nothing.
  void FailOn(Op op, int nth = 1, int err = EIO);
  // Once the `nth` call of `op` from now has run, every later call fails with EIO and changes
  // nothing on disk (closing still releases the descriptor).
  void StopAfter(Op op, int nth = 1);
  bool stopped() const;
  // Undoes what a power cut now would lose: each file written through the layer is cut back to
  // its size at its last fsync, and each rename not followed by a sync of the target's
  // directory is undone (the old file returns under the name, the new one under its old name),
  // and each file that existed before this twin was made and was removed with no sync of its
  // directory since comes back. Then the counting starts afresh and the process runs again.
  void PowerCut();
  // How many calls of `op` ran (or were failed) since the start or the last PowerCut.
  int Count(Op op) const;

  int OpenAt(int dirfd, const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, size_t n) override;
  int Sync(int fd) override;
  int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override;
  int Close(int fd) override;
  int UnlinkAt(int dirfd, const char* path, int flags) override;

 private:
  struct Rule {
    Op op;
    int at;  // the count of `op` at which the rule fires
    bool stop;
    int err;
  };
  struct Written {
    std::string path;
    off_t synced_size;
  };
  struct Renamed {
    std::string from, to;
    std::optional<std::string> old;  // the content `to` had before
    mode_t old_mode = 0;
  };

  struct Unlinked {
    std::string path;
    std::string content;
    mode_t mode = 0;
  };

  // Counts a call of `op`; false (errno set) when it must not run.
  bool Enter(Op op);
  void Ran(Op op);

  mutable base::Mutex mu_;
  std::map<Op, int> counts_ VT_GUARDED_BY(mu_);
  std::vector<Rule> rules_ VT_GUARDED_BY(mu_);
  bool stopped_ VT_GUARDED_BY(mu_) = false;
  std::map<std::pair<dev_t, ino_t>, Written> written_ VT_GUARDED_BY(mu_);
  std::vector<Renamed> renamed_ VT_GUARDED_BY(mu_);
  std::vector<Unlinked> unlinked_ VT_GUARDED_BY(mu_);
  base::ScopedFileSystem scope_;
};

}  // namespace vt::testing
