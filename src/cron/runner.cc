#include "cron/runner.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "process/environment.h"
#include "process/spawn.h"
#include "text/command_line.h"
#include "text/sanitize.h"
#include "text/validation.h"

namespace vt::cron {
namespace {

// How often a run looks at its limit and its caller while the command is quiet.
constexpr int kPollMillis = 100;
constexpr int kLogGenerations = 5;
// How long the processes of a killed run may take to leave its cgroup.
constexpr auto kGroupEmptyWait = std::chrono::milliseconds(2000);
// Quiet polls after a kill before the pipe is closed regardless.
constexpr int kDrainQuietPolls = 5;

std::string LogPath(const std::string& dir, std::string_view id) {
  return fmt::format("{}/{}.log", dir, id);
}

// Job ids name files; only plain names are accepted.
base::Status CheckLogID(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("invalid job id for a log file: " + base::Quote(id));
  }
  return {};
}

// Keeps the first kMaxRunOutput bytes and notes whether more came.
struct OutputBuffer {
  std::string bytes;
  bool truncated = false;
  void Append(const char* data, size_t n) {
    const size_t room = kMaxRunOutput - bytes.size();
    if (n > room) truncated = true;
    bytes.append(data, std::min(n, room));
  }
  std::string Finish() && {
    if (truncated) bytes += kTruncatedNote;
    return text::RedactSecretLines(bytes);
  }
};

// Reads what is left in the pipe of a killed group until end of file, or until it stays quiet.
void DrainOutput(int fd, OutputBuffer* out) {
  if (fd < 0) return;
  char buf[16384];
  for (int quiet = 0; quiet < kDrainQuietPolls;) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, kPollMillis) <= 0) {
      ++quiet;
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) out->Append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

base::Status CheckEnvWords(const std::vector<std::string>& words, int depth);

bool IsEnvProgram(std::string_view word) {
  return word == "env" || word == "/usr/bin/env" || word == "/bin/env";
}

// The words that env's -S (--split-string) makes of its value, checked as a command of their own.
base::Status CheckSplitString(std::string_view value, int depth) {
  auto words = text::SplitCommandLine(value);
  if (!words) return base::InvalidArgument("env -S: " + words.error().message());
  return CheckEnvWords(*words, depth + 1);
}

// Walks env's options from `*i`, as its getopt reads them (grouped letters, a value attached or
// in the next word), leaving `*i` at the first word that is not one.
base::Status SkipEnvOptions(const std::vector<std::string>& words, size_t* i, int depth) {
  while (*i < words.size()) {
    const std::string& w = words[*i];
    if (w == "-" || w == "--") {
      ++*i;
      if (w == "--") return {};
      continue;
    }
    if (w.size() < 2 || w[0] != '-') return {};
    ++*i;
    if (w[1] == '-') {
      const size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      const bool takes = name == "--unset" || name == "--chdir" || name == "--split-string";
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (takes && *i < words.size()) {
        value = words[(*i)++];
      }
      if (name == "--split-string") VT_TRY(CheckSplitString(value, depth));
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c != 'u' && c != 'C' && c != 'S') continue;  // -i, -0, -v and the like take none
      std::string value = w.substr(k + 1);
      if (value.empty() && *i < words.size()) value = words[(*i)++];
      if (c == 'S') VT_TRY(CheckSplitString(value, depth));
      break;
    }
  }
  return {};
}

// The variables that `words` set for the program they run: leading NAME=value words, and those
// after env (with or without its options, also env after env, and within env -S's value).
base::Status CheckEnvWords(const std::vector<std::string>& words, int depth) {
  if (depth > 8) return base::InvalidArgument("env -S nested too deeply");
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    const size_t eq = word.find('=');
    if (eq != std::string::npos && eq > 0 && process::IsValidEnvName(word.substr(0, eq))) {
      if (process::IsDeniedEnvName(word.substr(0, eq))) {
        return base::InvalidArgument(fmt::format(
            "environment variable '{}' is not allowed for security reasons", word.substr(0, eq)));
      }
      ++i;
      continue;
    }
    if (!IsEnvProgram(word)) break;
    ++i;
    VT_TRY(SkipEnvOptions(words, &i, depth));
  }
  return {};
}

}  // namespace

base::Status ValidateJobCommand(std::string_view command) {
  VT_TRY(text::ValidateCronCommand(command));
  auto words = text::SplitCommandLine(command);
  if (!words) return {};  // the shell reports the quote
  return CheckEnvWords(*words, 0);
}

base::Status ValidateJobCommand(std::string_view command, std::string_view field) {
  if (base::Status st = ValidateJobCommand(command); !st) {
    return base::InvalidArgument(fmt::format("{}: {}", field, st.error().message()));
  }
  return {};
}

namespace {

// A cgroup name of its own for each run: runs of one job may overlap.
std::string RunGroupName() {
  static std::atomic<uint64_t> runs{0};
  return fmt::format("cron-{}-{}", getpid(), ++runs);
}

}  // namespace

std::string RunTag(std::string_view id) { return fmt::format("cron:{}", id); }

Runner::Runner(const base::Clock& clock, std::string app_dir, process::GroupLedger* ledger,
               std::string cgroup_base, workload::Accounts* accounts)
    : clock_(clock),
      app_dir_(std::move(app_dir)),
      ledger_(ledger),
      cgroup_base_(std::move(cgroup_base)),
      accounts_(accounts) {}

base::Result<RunResult> Runner::Run(std::string_view command, base::Duration limit,
                                    const CancelFn& cancelled, std::string_view tag,
                                    std::string_view owner) const {
  if (base::Status st = ValidateJobCommand(command); !st) {
    return base::Wrap(st.error(), "invalid command");
  }
  if (limit <= base::Duration::zero()) limit = kRunLimit;
  if (cancelled && cancelled()) return base::Unavailable("execute command: context canceled");

  auto recorded = workload::AccountFor(accounts_, owner);
  if (!recorded) return base::Wrap(recorded.error(), "execute command");
  const workload::Account account = std::move(*recorded);
  const std::optional<process::Credentials> cred = workload::ChildIdentity(account);
  struct stat st;
  bool in_app_dir = !app_dir_.empty() && stat(app_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (in_app_dir && cred) in_app_dir = st.st_uid == cred->uid;
  process::SpawnOptions options{.argv = process::ShellCommand(command),
                                .dir = in_app_dir ? app_dir_ : "/",
                                .env = process::MinimalEnvironment(cred),
                                .credentials = cred,
                                .output = process::SpawnOptions::Output::kMerged};
  // The run's processes are bounded from before the shell starts (process/cgroup.h).
  const process::Cgroups cgroups(cgroup_base_);
  const std::string group = RunGroupName();
  auto bounds = process::PrepareBounds(
      cgroups, group,
      process::Limits{.max_processes = process::kMaxProcesses, .tenant = account.tenant});
  if (!bounds) return base::Wrap(bounds.error(), "execute command: apply limits");
  if (!bounds->note.empty()) fprintf(stderr, "[cron] %s\n", bounds->note.c_str());
  options.max_user_processes = bounds->max_user_processes;
  pid_t held_pid = 0;
  options.held = [&](pid_t pid) {
    held_pid = pid;
    if (ledger_ != nullptr) {
      if (base::Status st = ledger_->Add(pid, std::string(tag)); !st) {
        fprintf(stderr, "[cron] %s\n", st.error().message().c_str());
      }
    }
    return cgroups.Assign(bounds->group, pid);
  };
  // The group leaves the record, and its cgroup goes, once the run has ended, on every path.
  struct Unrecord {
    process::GroupLedger* ledger;
    const pid_t& pid;
    const process::Cgroups& cgroups;
    const std::string& group;
    const std::string& tenant;
    ~Unrecord() {
      if (ledger != nullptr && pid > 0) ledger->Remove(pid);
      cgroups.Remove(group, kGroupEmptyWait, tenant);
    }
  } unrecord{ledger_, held_pid, cgroups, group, account.tenant};

  const base::Clock::MonoTime start = clock_.Monotonic();
  const base::Clock::MonoTime deadline = start + limit;
  auto spawned = process::Spawn(options);
  if (!spawned) return base::Wrap(spawned.error(), "execute command");
  process::Child& child = *spawned;

  OutputBuffer out;
  std::optional<int> status;
  char buf[16384];
  while (true) {
    if (!status) status = child.TryWait();
    if (status && child.output_fd() < 0) break;
    if (clock_.Monotonic() >= deadline || (cancelled && cancelled())) {
      // Background commands of the shell would keep the pipe open: end the whole group, keep
      // what it wrote before, and close the pipe even if a writer escaped the group.
      child.Kill(SIGKILL);
      DrainOutput(child.output_fd(), &out);
      child.CloseOutput();
      if (!status) status = child.Wait();
      break;
    }
    if (child.output_fd() < 0) {
      poll(nullptr, 0, kPollMillis);  // the shell closed its output but still runs
      continue;
    }
    pollfd pfd{.fd = child.output_fd(), .events = POLLIN, .revents = 0};
    const int ready = poll(&pfd, 1, kPollMillis);
    if (ready <= 0) continue;
    const ssize_t n = read(child.output_fd(), buf, sizeof buf);
    if (n > 0) {
      out.Append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      child.CloseOutput();
    }
  }
  RunResult result;
  result.duration = clock_.Monotonic() - start;
  result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.output = std::move(out).Finish();
  return result;
}

base::Status RotateLog(const std::string& dir, std::string_view id) {
  if (dir.empty()) return {};
  VT_TRY(CheckLogID(id));
  const std::string path = LogPath(dir, id);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Wrap(base::OSError("stat", path, errno), "stat log file");
  }
  if (st.st_size < kLogRotateSize) return {};
  if (base::Status st = base::ShiftLogGenerations(path, kLogGenerations, true); !st) {
    return base::Wrap(st.error(), "rename log");
  }
  return {};
}

base::Status SaveLog(const std::string& dir, std::string_view id, std::string_view output) {
  if (dir.empty()) return {};
  VT_TRY(CheckLogID(id));
  if (base::Status st = base::MakeDirs(dir, 0750); !st) {
    return base::Wrap(st.error(), "create log dir");
  }
  if (base::Status st = RotateLog(dir, id); !st) {
    fprintf(stderr, "[cron] log rotation failed for %.*s: %s\n", static_cast<int>(id.size()),
            id.data(), st.error().message().c_str());
  }
  // Written whole under a temporary name and renamed, so that two runs ending together leave
  // one run's complete output.
  return base::WriteFileAtomic(LogPath(dir, id), output, 0600);
}

base::Result<std::string> LoadLog(const std::string& dir, std::string_view id) {
  if (dir.empty()) return std::string();
  VT_TRY(CheckLogID(id));
  const std::string path = LogPath(dir, id);
  if (!base::FileExists(path)) return std::string();
  return base::ReadFile(path);
}

}  // namespace vt::cron
