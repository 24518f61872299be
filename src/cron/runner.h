// The cron runner and the job output logs. Run executes one job command through the system
// shell under a time limit, as an unprivileged user (process/spawn.h), with standard output and
// error merged and cut to 64 KiB; lines that look like secrets are redacted before the output
// leaves the runner. At the limit, or when its caller gives up, the command's whole process
// group is killed and its output pipe closed, so a run always ends. The log helpers keep one
// file per job with the output of its latest run. Runner is immutable and thread-safe; the log
// helpers are plain functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "process/cgroup.h"
#include "process/group_ledger.h"
#include "workload/account.h"

namespace vt::cron {

inline constexpr base::Duration kRunLimit = std::chrono::minutes(5);
inline constexpr size_t kMaxRunOutput = 65536;
inline constexpr std::string_view kTruncatedNote = "\n... [output truncated]";
// Log files of at least this size are rotated before the next write.
inline constexpr int64_t kLogRotateSize = 1 << 20;

struct RunResult {
  int exit_code = 0;  // the shell's exit status; -1 when it ended through a signal
  std::string output;
  base::Duration duration{0};  // from just before the shell starts to the end of the run
};

// Polled while a run goes on; true ends it as the time limit does.
using CancelFn = std::function<bool()>;

// The cron command check: text::ValidateCronCommand, and then the variables that the command
// sets for the program it starts must not be on the environment denylist ("environment variable
// '<name>' is not allowed for security reasons"). Checked are the leading NAME=value words and
// those that env sets, after any of its options (-i, -u NAME, -C DIR, ...), after env run by
// env, and inside the value of env -S. What a program the job runs sets for its own children
// (a shell given a script, an interpreter) is not seen: the job runs as an unprivileged account
// either way, and the check keeps denied names out of what the node itself starts.
base::Status ValidateJobCommand(std::string_view command);
// ValidateJobCommand with `field` and ": " in front of its message.
base::Status ValidateJobCommand(std::string_view command, std::string_view field);

// The output recorded for a run that the node's end cut short.
inline constexpr std::string_view kInterruptedOutput =
    "run interrupted: the node stopped before the command ended";
// The ledger tag of a run of the job `id`.
std::string RunTag(std::string_view id);

class Runner {
 public:
  // While the node runs as root, a job runs as the host account that `accounts` records for its
  // creator (the shared account without `accounts` or a creator; workload/account.h), in
  // `app_dir` when that account owns it and in "/" otherwise. `clock` measures the limit and
  // the duration and must outlive the runner, as must `accounts`. With a `ledger` (which must
  // outlive the runner) every run's process group is on its record from before the shell
  // starts until the run ends, so the groups of runs that a crash cut short are ended at the
  // next start. Each run is bounded to process::kMaxProcesses processes by a cgroup below
  // `cgroup_base`, nested in its creator's share of the tree, or by the account bound where the
  // host has no pids cgroup there (process/cgroup.h).
  Runner(const base::Clock& clock, std::string app_dir, process::GroupLedger* ledger = nullptr,
         std::string cgroup_base = std::string(process::kDefaultCgroupBase),
         workload::Accounts* accounts = nullptr);

  // Errors: "invalid command: <why>" when the command checker refuses it (nothing runs);
  // "execute command: <why>" when the shell cannot be started or `cancelled` holds already.
  // A limit of zero or less is kRunLimit. `tag` goes with the run's group into the ledger.
  // `owner` is the id of the user who created the job ("": none recorded).
  base::Result<RunResult> Run(std::string_view command, base::Duration limit,
                              const CancelFn& cancelled, std::string_view tag = {},
                              std::string_view owner = {}) const;

  process::GroupLedger* ledger() const { return ledger_; }

 private:
  const base::Clock& clock_;
  const std::string app_dir_;
  process::GroupLedger* const ledger_;
  const std::string cgroup_base_;
  workload::Accounts* const accounts_;
};

// Writes `output` as <dir>/<id>.log (0600; the directory is created 0750), rotating it first
// when it has grown to kLogRotateSize. An empty `dir` does nothing.
base::Status SaveLog(const std::string& dir, std::string_view id, std::string_view output);
// Shifts <id>.log to <id>.log.1 ... <id>.log.5 (the oldest dropped) when it has reached
// kLogRotateSize.
base::Status RotateLog(const std::string& dir, std::string_view id);
// The content of <id>.log; "" when it (or `dir`) does not exist.
base::Result<std::string> LoadLog(const std::string& dir, std::string_view id);

}  // namespace vt::cron
