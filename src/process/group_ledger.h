// GroupLedger: the durable record of the process groups that the supervisor has
// started, so that the groups a crashed node left behind are ended when it
// starts again, before anything new is started. Each entry is the group id (its
// leader's pid) with the leader's start time from /proc/<pid>/stat, under the
// boot id of the machine, so that an id the kernel has handed out again is
// never taken for one of ours. An entry may carry a tag that tells its owner
// what ran in it (a cron job's run), so that the owner can record what a crash
// interrupted. The file is rewritten whole (temporary file, rename) on every
// change. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vt::process {

// The figures of /proc/<pid>/stat that tell a process apart: its state letter,
// its process group and its start time in clock ticks after boot. Nothing when
// the text is malformed.
struct ProcIdentity {
  char state = '?';
  int64_t pgrp = 0;
  uint64_t start = 0;
};
std::optional<ProcIdentity> ParseProcIdentity(std::string_view stat);

class GroupLedger {
 public:
  // `path` "" records nothing; `proc_dir` is where processes and the boot id
  // are read.
  GroupLedger(std::string path, std::string proc_dir);

  // Ends (SIGKILL to the group) every group of the record that still has
  // members and is still the group that was recorded, waits up to `wait` for
  // its members to go, and empties the record. The number of groups ended. The
  // tags of the record are kept for TakeLeftoverTags, also those of a previous
  // boot.
  int EndLeftovers(const base::Clock &clock, base::Duration wait);
  // Records a group whose leader has just been started (before it runs its
  // program).
  base::Status Add(pid_t pgid, std::string tag = "");
  // The tags beginning with `prefix` among those that EndLeftovers found, each
  // given once.
  std::vector<std::string> TakeLeftoverTags(std::string_view prefix);
  // Forgets a group once its leader is reaped and its members are killed.
  void Remove(pid_t pgid);

 private:
  struct Group {
    int64_t pgid = 0;
    uint64_t start = 0;
    std::string tag;
  };
  base::Status Save() const VT_REQUIRES(mu_);
  std::string BootID() const;

  const std::string path_;
  const std::string proc_dir_;
  mutable base::Mutex mu_;
  std::vector<Group> groups_ VT_GUARDED_BY(mu_);
  std::vector<std::string> leftover_tags_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::process
