#include "process/supervisor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "process/spawn.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::process {
namespace {

using std::chrono::seconds;

constexpr auto kEventWait = seconds(20);  // of real time, for what a real child brings about

// The statuses that the services' own threads report, so that a test waits for the one it
// wants. Outlives the supervisor that tells it.
class StatusLog {
 public:
  Supervisor::Options Watching(Supervisor::Options o = {}) {
    o.on_status = [this](const std::string& id, const std::string& status) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(id, status);
      cv_.notify_all();
    };
    return o;
  }
  // Whether `id` has been told `status` at least `n` times, waiting up to kEventWait for it.
  bool Await(const std::string& id, const std::string& status, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&] {
      return std::count(seen_.begin(), seen_.end(), std::pair(id, status)) >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> seen_;  // Guarded by mu_.
};

// A directory for scripts that the child can enter also when it runs as "nobody".
struct AppDir : testing::TempDir {
  AppDir() { chmod(path().c_str(), 0755); }
};

// Services without a working directory work in the test binary's own; the tree the suite runs
// from may lie below a directory that "nobody" cannot enter, so the binary works in a directory
// of its own for the whole run.
class OwnWorkingDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<AppDir>();
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    old_ = old;
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_.c_str()), 0);
    dir_.reset();
  }

 private:
  std::unique_ptr<AppDir> dir_;
  std::string old_;
};
[[maybe_unused]] ::testing::Environment* const kOwnWorkingDirectory =
    ::testing::AddGlobalTestEnvironment(new OwnWorkingDirectory);

// A supervisor whose services may work inside `root`.
Supervisor::Options Inside(const std::string& root) {
  Supervisor::Options o;
  o.working_roots = [root] { return std::vector<std::string>{root}; };
  return o;
}

Service Def(std::string id, std::string command) {
  Service s;
  s.id = id;
  s.name = "svc-" + id;
  s.command = std::move(command);
  return s;
}

// The note that a service's process limit falls back to its account's, written where the host's
// pids cgroup cannot be made (an account other than root may make none): the tests below count
// the lines of the runs themselves, so they pass it over.
bool IsAccountLimitNote(const std::string& line) {
  return line.find("] process limit by account (") != std::string::npos;
}

std::vector<std::string> Lines(const Supervisor& sup, const std::string& id) {
  auto ring = sup.ServiceLogRing(id);
  if (!ring) return {};
  std::vector<std::string> lines = (*ring)->Subscribe(0)->backlog();
  std::erase_if(lines, IsAccountLimitNote);
  return lines;
}

// The ring's lines (but the account-limit note) once it holds `n` of them, each new one taken as
// the ring delivers it to a subscription; fewer when none comes within kEventWait.
std::vector<std::string> AwaitLines(const Supervisor& sup, const std::string& id, size_t n) {
  auto ring = sup.ServiceLogRing(id);
  if (!ring) return {};
  auto sub = (*ring)->Subscribe(0);
  std::vector<std::string> lines = sub->backlog();
  std::erase_if(lines, IsAccountLimitNote);
  const auto end = std::chrono::steady_clock::now() + kEventWait;
  std::string line;
  while (lines.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= left.zero() || sub->Pop(&line, left) != LogSubscription::Next::kLine) break;
    if (!IsAccountLimitNote(line)) lines.push_back(std::move(line));
  }
  return lines;
}

// Whether the process `pidfd` refers to ends within kEventWait.
bool AwaitExit(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  const int ms = std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait).count();
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

std::string StatusOf(const Supervisor& sup, const std::string& id) {
  auto s = sup.GetStatus(id);
  return s ? s->status : "<" + s.error().message() + ">";
}

// The deadline of the latest wait, counted from the fake clock's now.
base::Duration LastWait(const testing::FakeClock& clock) {
  return clock.LastSleepDeadline() - clock.Monotonic();
}

TEST(SupervisorBackoffTest, RestartLimitEndsCrashedAfterDoublingWaits) {
  testing::FakeClock clock;
  StatusLog told;
  Supervisor sup(clock, told.Watching());
  Service svc = Def("a", "false");
  svc.auto_restart = true;
  svc.max_restarts = 3;
  ASSERT_OK(sup.StartService(svc));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.AwaitSleeps(i + 1));
    EXPECT_EQ(LastWait(clock), seconds(1 << i));
    EXPECT_EQ(StatusOf(sup, "a"), "restarting");
    EXPECT_EQ(sup.GetStatus("a")->pid, 0);
    clock.Advance(seconds(1 << i));
  }
  ASSERT_TRUE(told.Await("a", "crashed"));
  const Status st = *sup.GetStatus("a");
  EXPECT_EQ(st.error, "max restarts (3) exceeded");
  EXPECT_EQ(st.restarts, 3);
  EXPECT_EQ(Lines(sup, "a"), std::vector<std::string>(4, "[svc-a] process exited with code 1"));

  // A new start replaces the crashed entry: the counter starts again, the ring keeps its lines.
  svc.auto_restart = false;
  ASSERT_OK(sup.StartService(svc));
  ASSERT_TRUE(told.Await("a", "stopped"));
  EXPECT_EQ(sup.GetStatus("a")->restarts, 0);
  EXPECT_EQ(Lines(sup, "a").size(), 5u);
}

TEST(SupervisorBackoffTest, UnlimitedWaitsStopAtThirtySeconds) {
  testing::FakeClock clock;
  Supervisor sup(clock);
  Service svc = Def("b", "false");
  svc.auto_restart = true;
  ASSERT_OK(sup.StartService(svc));
  const int want[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.AwaitSleeps(i + 1));
    EXPECT_EQ(LastWait(clock), seconds(want[i]));
    clock.Advance(seconds(want[i]));
  }
  ASSERT_TRUE(clock.AwaitSleeps(9));
  // Waiting to restart: the stop signals nothing and ends the task at once.
  ASSERT_OK(sup.StopService("b"));
  EXPECT_FALSE(sup.GetStatus("b"));
}

TEST(SupervisorBackoffTest, ARunOfMoreThanAMinuteRestartsAfterOneSecond) {
  AppDir dir;
  ASSERT_OK(base::WriteFileAtomic(dir.Join("run.py"), "import time\ntime.sleep(1)\n", 0644));
  testing::FakeClock clock;
  StatusLog told;
  Supervisor sup(clock, told.Watching(Inside(dir.path())));
  Service svc = Def("c", "python3 run.py");
  svc.working_dir = dir.path();
  svc.auto_restart = true;
  ASSERT_OK(sup.StartService(svc));
  ASSERT_TRUE(told.Await("c", "running"));
  clock.Advance(seconds(61));
  ASSERT_TRUE(clock.AwaitSleeps(1));
  EXPECT_EQ(LastWait(clock), seconds(1));
  EXPECT_EQ(sup.GetStatus("c")->uptime, 61);  // counted on after the run ended
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.AwaitSleeps(2));
  EXPECT_EQ(LastWait(clock), seconds(2));
  ASSERT_OK(sup.StopService("c"));
}

TEST(SupervisorTest, EndOfARunWithoutRestart) {
  struct Case {
    std::string command;
    std::string error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"true", "process exited unexpectedly (code 0)", {}},
      {"false", "process exited unexpectedly (code 1)", {"[svc-x] process exited with code 1"}},
      {"echo hello  \"big world\"",
       "process exited unexpectedly (code 0)",
       {"[svc-x] [out] hello big world"}},
      {"node missing-script-for-test.js", "process exited unexpectedly (code 1)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    StatusLog told;
    Supervisor sup(base::RealClock::Get(), told.Watching());
    ASSERT_OK(sup.StartService(Def("x", c.command)));
    ASSERT_TRUE(told.Await("x", "stopped"));
    EXPECT_EQ(sup.GetStatus("x")->error, c.error);
    std::vector<std::string> lines = Lines(sup, "x");
    if (c.command.rfind("node", 0) == 0) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "[svc-x] process exited with code 1");
      continue;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(SupervisorTest, TheLogIsThereOnceTheStartIsAnswered) {
  StatusLog told;
  Supervisor sup(base::RealClock::Get(), told.Watching());
  ASSERT_OK(sup.StartService(Def("x", "true")));
  EXPECT_OK(sup.ServiceLogRing("x"));
  ASSERT_TRUE(told.Await("x", "stopped"));
}

TEST(SupervisorTest, RefusedStarts) {
  testing::TempDir dir;
  ASSERT_OK(base::WriteFileAtomic(dir.Join("file"), "", 0644));
  struct Case {
    Service svc;
    std::string error;
  };
  Service bad_env = Def("e", "true");
  bad_env.env = {{"ld_preload", "/x.so"}};
  Service not_dir = Def("d", "true");
  not_dir.working_dir = dir.Join("file");
  Service missing = Def("m", "true");
  missing.working_dir = dir.Join("nope");
  testing::TempDir elsewhere;
  ASSERT_OK(base::MakeDirs(elsewhere.Join("sub"), 0755));
  // A link inside the root that leads out of it is outside, by where it leads.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir.Join("out").c_str()), 0);
  Service outside = Def("o", "true");
  outside.working_dir = elsewhere.path();
  Service linked = Def("l", "true");
  linked.working_dir = dir.Join("out/sub");
  Service climbing = Def("u", "true");
  climbing.working_dir = dir.Join("../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1));
  Service root = Def("r", "true");
  root.working_dir = "/";
  Service missing_outside = Def("n", "true");
  missing_outside.working_dir = elsewhere.Join("nope");
  Service equals_env = Def("q", "true");
  equals_env.env = {{"PATH=/x:/usr/bin:", "1"}};
  const std::string refused =
      "invalid working directory: outside the application and project roots";
  std::vector<Case> cases = {
      {Def("s", "python3 \"-c\" 1"),
       "invalid service command: binary 'python3' with flag '-c' is not allowed (arbitrary code "
       "execution risk)"},
      {Def("t", dir.Join("python3") + " -V"),
       "invalid service command: binary 'python3' may run only as the installed interpreter: "
       "name it without a directory"},
      {equals_env,
       "invalid environment: environment variable name \"PATH=/x:/usr/bin:\" is not valid: use "
       "letters, digits and '_', not starting with a digit"},
      {Def("c", "bash -c true"),
       "invalid service command: binary 'bash' is not in the allowed list"},
      {Def("p", "python3 -c 1"),
       "invalid service command: binary 'python3' with flag '-c' is not allowed (arbitrary code "
       "execution risk)"},
      {not_dir, "invalid working directory: path is not a directory: " + dir.Join("file")},
      {missing, "invalid working directory: directory does not exist: " + dir.Join("nope")},
      {outside, refused},
      {linked, refused},
      {climbing, refused},
      {root, refused},
      {missing_outside, refused},
      {bad_env,
       "invalid environment: environment variable 'ld_preload' is not allowed for security "
       "reasons"},
  };
  if (geteuid() == 0) {
    // Root owns the temp dir (0700): the service runs as the shared account, which cannot enter
    // it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    Service closed = Def("z", "true");
    closed.working_dir = dir.path();
    cases.push_back({closed, fmt::format("invalid working directory: the account the service "
                                         "runs as (uid {}) cannot enter the directory",
                                         workload::SharedAccount().uid)});
  }
  Supervisor sup(base::RealClock::Get(), Inside(dir.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const base::Status st = sup.StartService(c.svc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  for (auto op : {+[](Supervisor& s) { return s.StopService("zz"); },
                  +[](Supervisor& s) { return s.RestartService("zz"); }}) {
    const base::Status st = op(sup);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "service zz not found");
  }
  EXPECT_EQ(sup.GetStatus("zz").error().message(), "service zz not found");
  EXPECT_EQ(sup.ServiceLogRing("zz").error().message(), "service zz not found");
  EXPECT_TRUE(sup.StopAll(seconds(1)).empty());
}

TEST(SupervisorTest, MissingProgramIsAStartErrorWithoutRingLine) {
  // An allowed interpreter that is not installed.
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (base::FileExists(std::string(dir) + "/bun")) GTEST_SKIP() << "bun is installed";
  }
  StatusLog told;
  Supervisor sup(base::RealClock::Get(), told.Watching());
  ASSERT_OK(sup.StartService(Def("y", "bun app.js")));
  ASSERT_TRUE(told.Await("y", "stopped"));
  EXPECT_EQ(sup.GetStatus("y")->error.rfind("start: exec bun: ", 0), 0u)
      << sup.GetStatus("y")->error;
  EXPECT_TRUE(Lines(sup, "y").empty());
}

// A service that ignores SIGTERM and leaves a grandchild in its group: the stop kills both,
// after the grace time, and reports the entry gone with its ring kept.
TEST(SupervisorTest, StopKillsTheWholeGroup) {
  AppDir dir;
  ASSERT_OK(base::WriteFileAtomic(dir.Join("app.py"),
                                  "import os, signal, subprocess, sys, time\n"
                                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                  "p = subprocess.Popen(['sleep', '300'])\n"
                                  "print('child', p.pid, flush=True)\n"
                                  "print('env', sorted(os.environ), flush=True)\n"
                                  "time.sleep(300)\n",
                                  0644));
  setenv("MORVEK_VANTRELL_TEST_SECRET", "s3cret", 1);
  StatusLog told;
  Supervisor sup(base::RealClock::Get(), told.Watching(Inside(dir.path())));
  Service svc = Def("g", "python3 app.py");
  svc.working_dir = dir.path();
  svc.env = {{"GREETING", "hi"}};
  svc.auto_restart = true;
  ASSERT_OK(sup.StartService(svc));
  ASSERT_TRUE(told.Await("g", "running"));
  const std::vector<std::string> lines = AwaitLines(sup, "g", 2);
  unsetenv("MORVEK_VANTRELL_TEST_SECRET");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].rfind("[svc-g] [out] child ", 0), 0u) << lines[0];
  const pid_t grandchild = std::stoi(lines[0].substr(lines[0].rfind(' ') + 1));
  // Held from while it runs, so its end is seen whoever reaps it.
  const int grandchild_fd = static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(grandchild_fd, 0) << std::strerror(errno);
  EXPECT_NE(lines[1].find("'GREETING'"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("'PATH'"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("MORVEK_VANTRELL"), std::string::npos) << lines[1];
  const Status running = *sup.GetStatus("g");
  EXPECT_EQ(running.status, "running");
  EXPECT_EQ(getpgid(static_cast<pid_t>(running.pid)), running.pid);
  EXPECT_EQ(getpgid(grandchild), running.pid);
  EXPECT_EQ(sup.StartService(svc).error().message(), "service svc-g is already running");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_OK(sup.StopService("g"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, seconds(2));
  EXPECT_LT(took, seconds(5));
  EXPECT_TRUE(AwaitExit(grandchild_fd));
  close(grandchild_fd);
  EXPECT_FALSE(sup.GetStatus("g"));
  EXPECT_OK(sup.ServiceLogRing("g"));
}

TEST(SupervisorTest, StopAllStopsEveryService) {
  AppDir dir;
  ASSERT_OK(base::WriteFileAtomic(dir.Join("idle.py"), "import time\ntime.sleep(300)\n", 0644));
  StatusLog told;
  Supervisor sup(base::RealClock::Get(), told.Watching(Inside(dir.path())));
  for (const char* id : {"s1", "s2", "s3"}) {
    Service svc = Def(id, "python3 idle.py");
    svc.working_dir = dir.path();
    ASSERT_OK(sup.StartService(svc));
  }
  for (const char* id : {"s1", "s2", "s3"}) ASSERT_TRUE(told.Await(id, "running")) << id;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sup.StopAll(seconds(20)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));  // in parallel
  EXPECT_TRUE(sup.ListStatus().empty());
}

TEST(SupervisorTest, RestartKeepsTheRingAndStartsAFreshEntry) {
  StatusLog told;
  Supervisor sup(base::RealClock::Get(), told.Watching());
  Service svc = Def("r", "echo once");
  svc.auto_restart = true;
  svc.max_restarts = 1;
  ASSERT_OK(sup.StartService(svc));
  ASSERT_TRUE(told.Await("r", "crashed"));
  EXPECT_EQ(sup.GetStatus("r")->restarts, 1);
  ASSERT_OK(sup.RestartService("r"));
  const std::vector<std::string> lines = AwaitLines(sup, "r", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[svc-r] [out] once");
}

// Limits that cannot be applied never let a process run without them: a controller the host
// lacks refuses the start, a group that cannot be set up ends the run before the program runs.
TEST(SupervisorLimitsTest, LimitsThatCannotBeAppliedRunNothing) {
  testing::TempDir base;
  Supervisor::Options none;
  none.cgroup_base = base.path();
  Supervisor bare(base::RealClock::Get(), none);
  Service hog = Def("m", "true");
  hog.memory_limit_mb = 64;
  const base::Status refused = bare.StartService(hog);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "resource limits cannot be applied: the host has no memory cgroup controller for the "
            "memory limit");
  EXPECT_FALSE(bare.GetStatus("m"));

  // The controllers are offered, but the group's cpu.max cannot be written.
  ASSERT_OK(base::WriteFileAtomic(base.Join("cgroup.controllers"), "cpu memory pids\n", 0644));
  ASSERT_OK(base::MakeDirs(base.Join("morvek/c/cpu.max"), 0755));
  AppDir dir;
  const std::string marker = dir.Join("ran");
  StatusLog told;
  Supervisor::Options o = told.Watching(Inside(dir.path()));
  o.cgroup_base = base.path();
  Supervisor sup(base::RealClock::Get(), o);
  Service svc = Def("c", "python3 run.py");
  ASSERT_OK(base::WriteFileAtomic(dir.Join("run.py"), "open('ran', 'w')\n", 0644));
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  svc.working_dir = dir.path();
  svc.cpu_limit = 1;
  ASSERT_OK(sup.StartService(svc));
  ASSERT_TRUE(told.Await("c", "stopped"));
  const std::string error = sup.GetStatus("c")->error;
  EXPECT_EQ(error.rfind("apply limits: set cpu.max: ", 0), 0u) << error;
  const std::vector<std::string> lines = Lines(sup, "c");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[svc-c] cgroup setup failed: set cpu.max: ", 0), 0u) << lines[0];
  EXPECT_FALSE(base::FileExists(marker));
}

// On the host's own cgroups a service is in its group from its first instruction, bounded to
// kMaxProcesses.
TEST(SupervisorLimitsTest, TheProcessRunsInsideItsGroup) {
  const std::string host = std::string(kDefaultCgroupBase);
  const bool v2 = base::FileExists(host + "/cgroup.controllers");
  const std::string pids_dir = v2 ? host + "/morvek/inside" : host + "/pids/morvek/inside";
  if (geteuid() != 0 || (!v2 && !base::FileExists(host + "/pids/cgroup.procs"))) {
    GTEST_SKIP() << "needs root and a pids cgroup controller";
  }
  AppDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  // The program's first act is to print its own cgroup list, on one line.
  ASSERT_OK(base::WriteFileAtomic(dir.Join("run.py"),
                                  "print(open('/proc/self/cgroup').read().replace('\\n', ' '), "
                                  "flush=True)\nimport time\ntime.sleep(60)\n",
                                  0644));
  StatusLog told;
  Supervisor sup(base::RealClock::Get(), told.Watching(Inside(dir.path())));
  Service svc = Def("inside", "python3 run.py");
  svc.working_dir = dir.path();
  ASSERT_OK(sup.StartService(svc));
  const std::vector<std::string> lines = AwaitLines(sup, "inside", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("/morvek/inside "), std::string::npos) << lines[0];
  auto max = base::ReadFile(pids_dir + "/pids.max");
  ASSERT_OK(max);
  EXPECT_EQ(base::TrimSpace(*max), std::to_string(kMaxProcesses));
  ASSERT_OK(sup.StopService("inside"));
  EXPECT_FALSE(base::FileExists(pids_dir));
}

}  // namespace
}  // namespace vt::process
