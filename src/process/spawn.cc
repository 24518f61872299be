/*
 * Starts host processes with fork and exec and owns them until they are reaped. Spawn prepares
 * paths, argument arrays and descriptors in the parent, then RunChild sets up signals,
 * descriptors, limits and identity in the child before execve. Two pipes join the sides: the
 * report pipe carries a failed step back, or just closes at exec, and the hold pipe keeps the
 * child waiting until the caller's held step has passed. The resulting Child carries the pid and
 * the output read ends, and caches the wait status so that a reaped pid is not waited for again.
 */
#include "process/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "base/strings.h"

namespace vt::process {
namespace {

constexpr std::string_view kStandardPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The steps of the child between fork and exec; a failing step is reported to the parent.
enum Step : int {
  kSignals,
  kGroup,
  kStdio,
  kSetGroups,
  kLimit,
  kSetGID,
  kSetUID,
  kNoNewPrivs,
  kChdir,
  kExec
};

// Crosses the report pipe as raw bytes, which works because after fork both ends share one program
// image. It is far smaller than PIPE_BUF, so the write is not split.
struct ChildFailure {
  int step;
  int err;
};

// The strings in the returned passwd point into `buf`, so `buf` must outlive the result and stay
// unchanged. A lookup error, an entry too large for the buffer and an unknown user all give
// nullopt.
std::optional<passwd> LookupUser(const char* name, uid_t uid, std::string* buf, bool by_name) {
  passwd pw{};
  passwd* found = nullptr;
  buf->assign(16384, '\0');
  const int rc = by_name ? getpwnam_r(name, &pw, buf->data(), buf->size(), &found)
                         : getpwuid_r(uid, &pw, buf->data(), buf->size(), &found);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return pw;
}

std::string HomeOf(const passwd& pw) {
  return pw.pw_dir != nullptr && pw.pw_dir[0] != '\0' ? pw.pw_dir : "/";
}

// A descriptor above 4 (so that arranging 0-4 in the child never overwrites it), close-on-exec.
base::Status Lift(int* fd) {
  if (*fd > 4) return {};
  const int lifted = fcntl(*fd, F_DUPFD_CLOEXEC, 5);
  // Saved before close, which may overwrite errno. The old descriptor is closed either way, so
  // after a failed duplication *fd is -1 and nothing is left open.
  const int err = errno;
  close(*fd);
  *fd = lifted;
  if (lifted < 0) return base::OSError("dup", "descriptor", err);
  return {};
}

base::Status MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return base::OSError("pipe", "", errno);
  base::Status a = Lift(&fds[0]);
  base::Status b = Lift(&fds[1]);
  if (!a || !b) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return a ? b : a;
  }
  return {};
}

// Resetting to -1 makes a second call on the same variable do nothing.
void CloseIf(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The value of KEY in a "KEY=value" list, "" when absent.
std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  std::string found;
  for (const std::string& kv : env) {
    // The '=' must come right after the key: for PATH, "PATH=/bin" matches at index 4 and
    // "PATHEXT=x" does not. The loop runs on after a match, so the last duplicate wins.
    if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=') {
      found = kv.substr(key.size() + 1);
    }
  }
  return found;
}

// The program path the child executes: names with "/" as they are, others from PATH.
std::string ResolveProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = EnvValue(env, "PATH");
  if (path.empty()) path = kStandardPath;
  for (const std::string& dir : base::Split(path, ':')) {
    // An empty PATH element stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link to a program counts. One execute bit of the three is
    // enough here; whether the child's user may run the file is decided by execve.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return name;  // exec reports it missing
}

std::string_view StepName(int step) {
  switch (step) {
    case kSignals:
      return "reset signals";
    case kGroup:
      return "new process group";
    case kStdio:
      return "standard descriptors";
    case kSetGroups:
      return "clear groups";
    case kLimit:
      return "process limit";
    case kSetGID:
      return "set group";
    case kSetUID:
      return "set user";
    case kNoNewPrivs:
      return "no new privileges";
    case kChdir:
      return "chdir";
    default:
      return "exec";
  }
}

// Runs in the forked child: only async-signal-safe calls. Never returns.
[[noreturn]] void RunChild(const SpawnOptions& o, const char* program, char* const* argv,
                           char* const* envp, const char* dir, int in_fd, int out_fd, int err_fd,
                           int report_fd, int hold_fd, int max_fd) {
  // Captures report_fd by reference because the descriptor moves to 3 below; later failures must
  // go to the new number. _exit skips the exit handlers and stdio buffers copied from the parent.
  auto fail = [&report_fd](int step) {
    ChildFailure f{step, errno};
    ssize_t n = write(report_fd, &f, sizeof f);
    (void)n;
    _exit(127);
  };
  // A blocked mask and ignored signals survive exec, so without this reset the program could start
  // deaf to SIGTERM.
  sigset_t all;
  sigemptyset(&all);
  if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0) fail(kSignals);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (o.new_process_group && setpgid(0, 0) != 0) fail(kGroup);
  // Lift has put the sources above 4, so no dup2 overwrites one still needed. The copies at 0-2
  // lack close-on-exec and stay open in the program.
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) fail(kStdio);
  // The report pipe moves to 3 and the hold pipe to 4 (both close-on-exec); everything above
  // them is closed, the copies of other children's pipes that this fork inherited among them.
  if (dup3(report_fd, 3, O_CLOEXEC) < 0) fail(kStdio);
  report_fd = 3;
  unsigned first_closed = 4;
  if (hold_fd >= 0) {
    if (dup3(hold_fd, 4, O_CLOEXEC) < 0) fail(kStdio);
    hold_fd = 4;
    first_closed = 5;
  }
  // Also closes the child's own copy of the hold pipe's write end; with that open, the read below
  // would never see the end of the pipe. The loop does the same work where the close_range call
  // fails.
  if (syscall(SYS_close_range, first_closed, ~0U, 0U) != 0) {
    for (int fd = static_cast<int>(first_closed); fd < max_fd; ++fd) close(fd);
  }
  if (hold_fd >= 0) {
    // Released by one byte; the end of the pipe without it means the parent is gone.
    char go = 0;
    ssize_t n;
    do {
      n = read(hold_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);
    close(hold_fd);
  }
  if (o.max_user_processes > 0) {
    // Set while the child still has the node's privileges, since raising a hard limit needs them.
    const rlimit lim{.rlim_cur = static_cast<rlim_t>(o.max_user_processes),
                     .rlim_max = static_cast<rlim_t>(o.max_user_processes)};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) fail(kLimit);
  }
  if (o.credentials) {
    // The user changes last: once setuid has given up root, setgroups and setgid would be refused.
    if (setgroups(0, nullptr) != 0) fail(kSetGroups);
    if (setgid(o.credentials->gid) != 0) fail(kSetGID);
    if (setuid(o.credentials->uid) != 0) fail(kSetUID);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(kNoNewPrivs);
  // Comes after the identity switch, so the directory must be reachable with the child's own
  // rights.
  if (chdir(dir) != 0) fail(kChdir);
  execve(program, argv, envp);
  fail(kExec);
  _exit(127);  // not reached: fail ends the child
}

}  // namespace

std::vector<std::string> MinimalEnvironment(const std::optional<Credentials>& credentials,
                                            const std::vector<std::string>& extra) {
  // One value per key, so an assignment from `extra` replaces a default, and the result comes out
  // sorted by key.
  std::map<std::string, std::string> vars;
  vars["PATH"] = kStandardPath;
  vars["LANG"] = "C.UTF-8";
  if (const char* tz = getenv("TZ"); tz != nullptr && tz[0] != '\0') vars["TZ"] = tz;
  if (credentials) {
    vars["HOME"] = credentials->home;
  } else {
    std::string buf;
    auto pw = LookupUser(nullptr, geteuid(), &buf, false);
    vars["HOME"] = pw ? HomeOf(*pw) : "/";
  }
  for (const std::string& kv : extra) {
    const size_t eq = kv.find('=');
    // Entries without '=' or with an empty key are dropped. The split is at the first '=', so
    // "A=b=c" sets A to "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

std::vector<std::string> ShellCommand(std::string_view command) {
  return {"sh", "-c", std::string(command)};
}

base::Result<Child> Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return base::InvalidArgument("spawn: no program");
  if (o.credentials && geteuid() != 0) {
    return base::FailedPrecondition("spawn: changing credentials needs root");
  }
  // Everything the child needs is prepared here: between fork and exec it only makes
  // async-signal-safe calls.
  const std::string program = o.program.empty() ? ResolveProgram(o.argv[0], o.env) : o.program;
  const std::string dir = o.dir.empty() ? "/" : o.dir;
  std::vector<char*> argv;
  // The arrays only borrow the strings of `o`, which live until Spawn returns; execve takes char*
  // but does not modify them.
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  rlimit lim{};
  // Bounds the fallback loop that closes descriptors: a limit of 1024 gives 1024, larger ones are
  // capped at 1048576, and an unknown or unlimited one gives 65536.
  const int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                         : 65536;

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::OSError("open", "/dev/null", errno);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};
  int hold[2] = {-1, -1};
  auto cleanup = [&] {
    CloseIf(&null_fd);
    CloseIf(&out[0]), CloseIf(&out[1]), CloseIf(&err[0]), CloseIf(&err[1]);
    CloseIf(&report[0]), CloseIf(&report[1]), CloseIf(&hold[0]), CloseIf(&hold[1]);
  };
  base::Status st = Lift(&null_fd);
  if (st && o.output != SpawnOptions::Output::kNull) st = MakePipe(out);
  if (st && o.output == SpawnOptions::Output::kSeparate) st = MakePipe(err);
  if (st) st = MakePipe(report);
  if (st && o.held) st = MakePipe(hold);
  if (!st) {
    cleanup();
    return base::Wrap(st.error(), "spawn");
  }
  // kNull leaves both pipes at -1, so both streams go to the null device. With kMerged error
  // follows output into out[1]; with kSeparate it has err[1].
  const int child_out = out[1] >= 0 ? out[1] : null_fd;
  const int child_err = err[1] >= 0 ? err[1] : child_out;

  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    cleanup();
    return base::OSError("fork", o.argv[0], e);
  }
  if (pid == 0) {
    RunChild(o, program.c_str(), argv.data(), envp.data(), dir.c_str(), null_fd, child_out,
             child_err, report[1], hold[0], max_fd);
  }
  // The child holds its own copies now; a read of the report pipe ends at its exec.
  CloseIf(&out[1]), CloseIf(&err[1]), CloseIf(&report[1]), CloseIf(&null_fd), CloseIf(&hold[0]);
  if (o.held) {
    // The group is made here as well as in the child, so that it exists whichever runs first.
    if (o.new_process_group) setpgid(pid, pid);
    base::Status held = o.held(pid);
    if (!held) {
      // Closing the hold pipe without the byte ends the child before it runs anything.
      CloseIf(&hold[1]);
      CloseIf(&report[0]);
      // Takes over the read ends, so its destructor closes them; Wait reaps the child, leaving no
      // zombie behind the error.
      Child child(pid, o.new_process_group, out[0], err[0]);
      child.Wait();
      return held.error();
    }
    const char go = 1;
    ssize_t w;
    do {
      w = write(hold[1], &go, 1);
    } while (w < 0 && errno == EINTR);
    CloseIf(&hold[1]);
  }
  // Blocks until each copy of the write end is closed. A successful exec closes the child's,
  // giving n == 0; a failed step gives a full ChildFailure.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  CloseIf(&report[0]);
  Child child(pid, o.new_process_group, out[0], err[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The child exits right after its report, so this wait is short.
    child.Wait();
    const std::string what = failure.step == kChdir  ? "chdir " + dir
                             : failure.step == kExec ? "exec " + o.argv[0]
                                                     : std::string(StepName(failure.step));
    return base::Error(
        failure.err == ENOENT ? base::ErrorCode::kNotFound : base::ErrorCode::kFailedPrecondition,
        what + ": " + strerror(failure.err));
  }
  return child;
}

// The member defaults (pid_ -1, descriptors -1) make the Release inside the assignment do nothing.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    // Leaves the source without a process or descriptors, so its destructor neither kills nor
    // closes what moved here.
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  CloseOutput();
  // Without the kill, Wait could block for as long as the program cares to run.
  if (pid_ > 0 && !reaped_) {
    Kill(SIGKILL);
    Wait();
  }
  pid_ = -1;
}

void Child::CloseOutput() {
  CloseIf(&out_fd_);
  CloseIf(&err_fd_);
}

std::optional<int> Child::TryWait() {
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means there is nothing left to wait for; the child then counts as ended with status 0.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = r == pid_ ? status : 0;
    return status_;
  }
  return std::nullopt;
}

int Child::Wait() {
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = r == pid_ ? status : 0;
  return status_;
}

void Child::Kill(int sig) {
  // Guards the negation below: a pid_ of 4321 signals group 4321 through kill(-4321), but an
  // emptied Child's -1 would turn into pid 1.
  if (pid_ <= 0) return;
  // After the leader is reaped its group may still hold the commands it started.
  if (own_group_) {
    kill(-pid_, sig);
  } else if (!reaped_) {
    // Once reaped, the pid may belong to an unrelated process, so a child without its own group
    // gets no more signals.
    kill(pid_, sig);
  }
}

}  // namespace vt::process
