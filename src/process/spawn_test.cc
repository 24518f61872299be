#include "process/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "process/group_ledger.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::process {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(const std::string& status, const std::string& name) {
  for (const std::string& line : base::Split(status, '\n')) {
    if (base::StartsWith(line, name + ":")) {
      return std::string(base::TrimSpace(std::string_view(line).substr(name.size() + 1)));
    }
  }
  return "";
}

TEST(SpawnTest, RootDropsToTheGivenAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const std::string app = dir.Join("app");
  ASSERT_OK(base::MakeDirs(app, 0750));
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The account is the one given, whoever owns the directory.
  ASSERT_EQ(chown(app.c_str(), 4321, 0), 0);
  ASSERT_EQ(chmod(app.c_str(), 0777), 0);
  // A descriptor the node holds without close-on-exec must not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);

  const std::optional<Credentials> cred = Credentials{.uid = 3000007, .gid = 4322, .home = "/"};
  // A child that stays alive until it is killed, so the test can look at it from outside.
  auto spawned = Spawn({.argv = {"sleep", "600"},
                        .dir = app,
                        .env = MinimalEnvironment(cred, {"JOB_VAR=1"}),
                        .credentials = cred,
                        .output = SpawnOptions::Output::kNull});
  close(leaked);
  ASSERT_OK(spawned);
  Child& child = *spawned;

  const std::string status = ProcFile(child.pid(), "status");
  EXPECT_EQ(StatusField(status, "Uid"), "3000007\t3000007\t3000007\t3000007");
  EXPECT_EQ(StatusField(status, "Gid"), "4322\t4322\t4322\t4322");
  EXPECT_EQ(StatusField(status, "Groups"), "");
  EXPECT_EQ(StatusField(status, "NoNewPrivs"), "1");
  // The program may hold a descriptor for a moment while it starts (sleep reads the locale
  // archive), so look again for a while; a descriptor inherited from the node stays for good.
  std::vector<std::string> fds;
  for (int attempt = 0; attempt < 200; ++attempt) {
    fds.clear();
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
      fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/cwd"), app);

  std::vector<std::string> env = base::Split(ProcFile(child.pid(), "environ"), '\0');
  env.erase(std::remove(env.begin(), env.end(), ""), env.end());
  std::vector<std::string> keys;
  for (const std::string& kv : env) keys.push_back(kv.substr(0, kv.find('=')));
  std::vector<std::string> want = {"HOME", "JOB_VAR", "LANG", "PATH"};
  if (getenv("TZ") != nullptr && getenv("TZ")[0] != '\0') want.push_back("TZ");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  child.Kill(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(child.Wait()));
}

TEST(SpawnTest, SharedAccountIsNobodyInTheWorkloadGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<Credentials> cred = workload::ChildIdentity(workload::SharedAccount());
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->uid, 65534u);
  EXPECT_EQ(cred->gid, 65534u);
  auto child = Spawn({.argv = ShellCommand("id -u; id -g; id -G; echo \"$HOME\" >&2"),
                      .env = MinimalEnvironment(cred),
                      .credentials = cred});
  ASSERT_OK(child);
  EXPECT_EQ(ReadAll(child->output_fd()), "65534\n65534\n65534\n/nonexistent\n");
  const int status = child->Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SpawnTest, OutputPipesAndExitStatus) {
  auto merged = Spawn({.argv = ShellCommand("echo out; echo err >&2; exit 3"),
                       .env = MinimalEnvironment(std::nullopt)});
  ASSERT_OK(merged);
  EXPECT_EQ(ReadAll(merged->output_fd()), "out\nerr\n");
  const int status = merged->Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  auto separate = Spawn({.argv = ShellCommand("echo out; echo err >&2"),
                         .env = MinimalEnvironment(std::nullopt),
                         .output = SpawnOptions::Output::kSeparate});
  ASSERT_OK(separate);
  EXPECT_EQ(ReadAll(separate->output_fd()), "out\n");
  EXPECT_EQ(ReadAll(separate->error_fd()), "err\n");
  separate->Wait();
}

TEST(SpawnTest, KillEndsTheWholeGroup) {
  // The shell starts a background command that would keep the output pipe open.
  auto child = Spawn({.argv = ShellCommand("sleep 600 & echo started; wait"),
                      .env = MinimalEnvironment(std::nullopt)});
  ASSERT_OK(child);
  char buf[8];
  ASSERT_EQ(read(child->output_fd(), buf, sizeof buf), 8);
  child->Kill(SIGKILL);
  EXPECT_EQ(ReadAll(child->output_fd()), "");  // every writer is gone: end of file
  EXPECT_TRUE(WIFSIGNALED(child->Wait()));
}

TEST(SpawnTest, FailuresBeforeExecAreReported) {
  struct Case {
    SpawnOptions options;
    std::string want;
  };
  const Case cases[] = {
      {{.argv = {"no-such-program-here"}, .env = MinimalEnvironment(std::nullopt)},
       "exec no-such-program-here: No such file or directory"},
      {{.argv = {"true"}, .dir = "/no/such/dir", .env = MinimalEnvironment(std::nullopt)},
       "chdir /no/such/dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto child = Spawn(c.options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.want);
  }
}

// The held step sees the child before it runs its program, already leading its own group; the
// program runs once the step returns, and the file given as `program` is what runs.
TEST(SpawnTest, HeldChildRunsOnlyAfterTheStep) {
  testing::TempDir dir;
  const std::string marker = dir.Join("ran");
  std::optional<ProcIdentity> seen;
  bool ran_before = true;
  auto child = Spawn({.argv = {"not-the-program", "-c", "echo ran > " + marker},
                      .program = "/bin/sh",
                      .env = MinimalEnvironment(std::nullopt),
                      .output = SpawnOptions::Output::kNull,
                      .held = [&](pid_t pid) {
                        if (auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid))) {
                          seen = ParseProcIdentity(*text);
                        }
                        ran_before = base::FileExists(marker);
                        return base::Ok();
                      }});
  ASSERT_OK(child);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->pgrp, child->pid());
  EXPECT_FALSE(ran_before);
  const int status = child->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(base::FileExists(marker));
}

// The bound on the processes of the child's user id reaches the program (soft and hard).
TEST(SpawnTest, UserProcessBoundReachesTheProgram) {
  auto child = Spawn({.argv = {"sh", "-c", "ulimit -p; ulimit -H -p"},
                      .env = MinimalEnvironment(std::nullopt),
                      .max_user_processes = 2048});
  ASSERT_OK(child);
  EXPECT_EQ(ReadAll(child->output_fd()), "2048\n2048\n");
  child->Wait();
}

// A held step that fails (limits that could not be applied) ends the child before its program
// runs, and the spawn answers with the step's error.
TEST(SpawnTest, FailedHeldStepNeverRunsTheProgram) {
  testing::TempDir dir;
  const std::string marker = dir.Join("ran");
  pid_t seen = 0;
  auto child = Spawn({.argv = {"sh", "-c", "echo ran > " + marker},
                      .env = MinimalEnvironment(std::nullopt),
                      .output = SpawnOptions::Output::kMerged,
                      .held = [&](pid_t pid) -> base::Status {
                        seen = pid;
                        return base::FailedPrecondition("no pids controller");
                      }});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "no pids controller");
  ASSERT_GT(seen, 0);
  EXPECT_NE(kill(seen, 0), 0);  // reaped
  EXPECT_FALSE(base::FileExists(marker));
}

// A child whose parent is gone while it is held never runs its program: the end of the hold
// pipe without the release ends it. The parent here is a forked copy of the test that spawns
// and dies inside the held step.
TEST(SpawnTest, HeldChildOfADeadParentNeverRuns) {
  testing::TempDir dir;
  const std::string marker = dir.Join("ran");
  const std::string pid_file = dir.Join("pid");
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto child = Spawn({.argv = {"sh", "-c", "echo ran > " + marker},
                        .env = MinimalEnvironment(std::nullopt),
                        .output = SpawnOptions::Output::kNull,
                        .held = [&](pid_t pid) {
                          (void)base::WriteFileAtomic(pid_file, std::to_string(pid), 0600);
                          _exit(0);
                          return base::Ok();
                        }});
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto text = base::ReadFile(pid_file);
  ASSERT_OK(text);
  const pid_t held = std::stoi(*text);
  // Reparented: wait for it to go (it is reaped by whoever adopted it).
  for (int i = 0; i < 500 && kill(held, 0) == 0; ++i) {
    auto stat = base::ReadFile(fmt::format("/proc/{}/stat", held));
    if (!stat || stat->find(") Z") != std::string::npos) break;
    usleep(10000);
  }
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", held));
  EXPECT_TRUE(!stat || stat->find(") Z") != std::string::npos) << *stat;
  EXPECT_FALSE(base::FileExists(marker));
}

TEST(SpawnTest, EnvironmentHoldsOnlyItsOwnKeys) {
  setenv("VT_NODE_SECRET", "x", 1);
  const std::vector<std::string> env = MinimalEnvironment(std::nullopt, {"LANG=de_DE.UTF-8"});
  unsetenv("VT_NODE_SECRET");
  for (const std::string& kv : env) EXPECT_FALSE(base::StartsWith(kv, "VT_NODE_SECRET"));
  EXPECT_NE(std::find(env.begin(), env.end(), "LANG=de_DE.UTF-8"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(),
                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
            env.end());
}

}  // namespace
}  // namespace vt::process
