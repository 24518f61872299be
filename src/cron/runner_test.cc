#include "cron/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
// Zero asks for the standard limit.
constexpr base::Duration kDefaultLimit{0};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Jobs run as an unprivileged user when the tests run as root: everything they read must
    // be open to others.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }

  // A script in the temp dir, run by path (job commands themselves hold no shell operators).
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Join(name);
    EXPECT_OK(base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  Runner runner_{clock_, ""};
};

TEST_F(RunnerTest, ExitStatusAndMergedOutput) {
  struct Case {
    std::string command;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"true", 0, ""},
      {Script("both.sh", "echo out; echo err >&2; echo out2"), 0, "out\nerr\nout2\n"},
      {Script("three.sh", "echo failing; exit 3"), 3, "failing\n"},
      {"kill -KILL $$", -1, ""},
      {Script("secret.sh", "echo DB_PASSWORD=hunter2; echo api_token = x; echo password: shown"), 0,
       "[redacted]\n[redacted]\npassword: shown\n"},
      {"printf 'a  b'", 0, "a  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = runner_.Run(c.command, minutes(5), nullptr);
    ASSERT_OK(r);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->output, c.output);
  }
}

TEST_F(RunnerTest, LongOutputIsCut) {
  auto r = runner_.Run(Script("long.sh", "head -c 70000 /dev/zero | tr '\\0' x"), kDefaultLimit,
                       nullptr);
  ASSERT_OK(r);
  EXPECT_EQ(r->output, std::string(kMaxRunOutput, 'x') + "\n... [output truncated]");
}

TEST_F(RunnerTest, RefusedAndUnstartableCommands) {
  auto refused = runner_.Run("ls | wc", kDefaultLimit, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid command: command contains disallowed character sequence: |");
  auto cancelled = runner_.Run("true", kDefaultLimit, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "execute command: context canceled");
}

// Every run is bounded in processes: in a cgroup of its own where the host has a pids
// controller, else by the bound on its account.
TEST_F(RunnerTest, RunsAreBoundedInProcesses) {
  testing::TempDir no_cgroups;
  Runner bare(clock_, "", nullptr, no_cgroups.path());
  auto by_account = bare.Run("sh -c 'ulimit -p'", kDefaultLimit, nullptr);
  ASSERT_OK(by_account);
  EXPECT_EQ(by_account->output, std::to_string(process::kMaxUserProcesses) + "\n");

  const std::string host(process::kDefaultCgroupBase);
  if (geteuid() != 0 || (!base::FileExists(host + "/cgroup.controllers") &&
                         !base::FileExists(host + "/pids/cgroup.procs"))) {
    GTEST_SKIP() << "needs root and a pids cgroup controller";
  }
  auto grouped = runner_.Run("cat /proc/self/cgroup", kDefaultLimit, nullptr);
  ASSERT_OK(grouped);
  EXPECT_NE(grouped->output.find("/morvek/cron-"), std::string::npos) << grouped->output;
}

// Variables a job sets for its program, before it or through env, are held to the denylist.
TEST(JobCommandTest, AssignmentsOfDeniedVariablesAreRefused) {
  struct Case {
    std::string command;
    std::string want;  // "" when accepted
  };
  const std::string path = "environment variable 'PATH' is not allowed for security reasons";
  const Case cases[] = {
      {"PATH=/srv/app/bin:/usr/bin python3 app.py", path},
      {"LANG=C ld_preload=/srv/x.so true",
       "environment variable 'ld_preload' is not allowed for security reasons"},
      {"env PATH=/srv/app/bin true", path},
      {"/usr/bin/env A=1 PATH=x true", path},
      {"\"PATH\"=x true", path},
      {"LANG=C python3 app.py", ""},
      {"python3 app.py PATH=x", ""},  // an argument, not an assignment
      {"echo a=b", ""},
      {"1PATH=x true", ""},  // not a name: the shell runs it as a command
      // env's options come before its assignments; env may run env; -S splits its value.
      {"env -i PATH=x true", path},
      {"env -u LANG -C /tmp PATH=x true", path},
      {"env -iu LANG PATH=x true", path},
      {"env --ignore-environment --unset=LANG PATH=x true", path},
      {"env --unset LANG PATH=x true", path},
      {"env -- PATH=x true", path},
      {"env A=1 env -i PATH=x true", path},
      {"env -S 'PATH=x true'", path},
      {"env -iS'A=1 PATH=x' true", path},
      {"env --split-string='env -i PATH=x' true", path},
      {"env -i LANG=C python3 app.py", ""},
      {"env -u PATH python3 app.py", ""},  // unsets, sets nothing
      {"ls | wc", "command contains disallowed character sequence: |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const base::Status st = ValidateJobCommand(c.command);
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(ValidateJobCommand(c.command, "Cron command").error().message(),
                "Cron command: " + c.want);
    }
  }
}

// With a ledger a run's group is on record while it runs (under the run's tag) and off it once
// the run has ended. The run waits on a fifo until the test has seen the record.
TEST_F(RunnerTest, RunsAreOnTheLedgerWhileTheyRun) {
  const std::string ledger_path = dir_.Join("groups.json");
  const std::string fifo = dir_.Join("go");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  process::GroupLedger ledger(ledger_path, "/proc");
  Runner runner(base::RealClock::Get(), "", &ledger);
  auto run = std::async(std::launch::async, [&] {
    return runner.Run(Script("wait.sh", "read line < " + fifo), kDefaultLimit, nullptr,
                      RunTag("job1"));
  });
  bool recorded = false;
  for (int i = 0; i < 3000 && !recorded; ++i) {
    auto text = base::ReadFile(ledger_path);
    recorded = text && text->find("\"tag\":\"cron:job1\"") != std::string::npos;
    if (!recorded) poll(nullptr, 0, 10);
  }
  EXPECT_TRUE(recorded);
  const int w = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "x\n", 2), 2);
  close(w);
  auto r = run.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 0) << r->output;
  auto after = base::ReadFile(ledger_path);
  ASSERT_OK(after);
  EXPECT_EQ(after->find("cron:job1"), std::string::npos) << *after;
}

TEST_F(RunnerTest, CommandsRunUnprivileged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = runner_.Run("id -u", kDefaultLimit, nullptr);
  ASSERT_OK(r);
  EXPECT_EQ(r->output, "65534\n");

  // Whoever owns the application directory never chooses the account, nor group 0: the job
  // runs as the shared account, in "/".
  const std::string app = dir_.Join("app");
  ASSERT_OK(base::MakeDirs(app, 0777));
  ASSERT_EQ(chown(app.c_str(), 4321, 0), 0);
  ASSERT_EQ(chmod(app.c_str(), 0777), 0);
  Runner owner_runner(clock_, app);
  auto owned =
      owner_runner.Run(Script("where.sh", "id -u; id -g; id -G; pwd"), kDefaultLimit, nullptr);
  ASSERT_OK(owned);
  EXPECT_EQ(owned->output, "65534\n65534\n65534\n/\n");
}

class RunnerAccountsTest : public store::StoreFixture {};

// A job runs as the account recorded for its creator, in the application directory when that
// account owns it; a job without a recorded creator runs as the shared account.
TEST_F(RunnerAccountsTest, JobsRunAsTheirCreatorsAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  workload::Accounts accounts(db());
  auto alice = accounts.For("alice");
  ASSERT_OK(alice);
  const std::string app = dir_.Join("app");
  ASSERT_OK(base::MakeDirs(app, 0750));
  ASSERT_EQ(chown(app.c_str(), alice->uid, alice->gid), 0);
  const std::string script = dir_.Join("who.sh");
  ASSERT_OK(base::WriteFileAtomic(script, "#!/bin/sh\nid -u; id -G; pwd\n", 0755));
  Runner runner(clock_, app, nullptr, std::string(process::kDefaultCgroupBase), &accounts);
  struct Case {
    std::string owner;
    std::string output;
  };
  const std::string groups = std::to_string(alice->gid) + "\n";
  const Case cases[] = {
      {"alice", std::to_string(alice->uid) + "\n" + groups + app + "\n"},
      {"", "65534\n" + groups + "/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    auto r = runner.Run(script, kDefaultLimit, nullptr, "", c.owner);
    ASSERT_OK(r);
    EXPECT_EQ(r->output, c.output);
  }
}

// Runs `command` on a thread of its own; `started` is set once the run is under way.
struct BackgroundRun {
  BackgroundRun(const Runner& runner, std::string command, std::atomic<bool>* cancel = nullptr)
      : thread([this, &runner, command, cancel] {
          int polls = 0;
          result = runner.Run(command, minutes(5), [&] {
            // The first poll comes before the shell starts; later ones while it runs.
            if (++polls == 2) started.set_value();
            return cancel != nullptr && cancel->load();
          });
        }) {}
  ~BackgroundRun() {
    if (thread.joinable()) thread.join();
  }
  RunResult Join() {
    thread.join();
    EXPECT_OK(result);
    return result.value_or(RunResult{});
  }
  std::promise<void> started;
  base::Result<RunResult> result = base::Internal("not run");
  std::thread thread;
};

// A FIFO in the temp dir through which a script tells that it got to a given line.
class Signal {
 public:
  explicit Signal(const testing::TempDir& dir) : path_(dir.Join("ready")) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0666), 0);
    EXPECT_EQ(chmod(path_.c_str(), 0666), 0);
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd_, 0);
  }
  ~Signal() { close(fd_); }
  // The shell line that raises the signal.
  std::string Raise() const { return "echo go > " + path_; }
  // True once the script has raised it (within 20 s).
  bool Wait() const {
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    return poll(&pfd, 1, 20000) == 1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(RunnerTest, TimeLimitKillsTheGroupAndKeepsEarlierOutput) {
  const Signal ready(dir_);
  BackgroundRun run(runner_, Script("slow.sh", "echo before; " + ready.Raise() + "; sleep 600"));
  ASSERT_TRUE(ready.Wait()) << "the script did not start";
  clock_.Advance(minutes(5));
  const RunResult r = run.Join();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "before\n");
  EXPECT_EQ(r.duration, minutes(5));
}

TEST_F(RunnerTest, BackgroundCommandHoldingTheOutputEndsAtTheLimit) {
  // The limit comes only once the shell has written its line, so the line is in the output.
  const Signal done(dir_);
  BackgroundRun run(runner_, Script("bg.sh", "sleep 600 &\necho shell done\n" + done.Raise()));
  ASSERT_TRUE(done.Wait()) << "the script did not run";
  clock_.Advance(minutes(5) + seconds(1));
  const RunResult r = run.Join();  // returns although the background sleep held the pipe
  EXPECT_EQ(r.output, "shell done\n");
}

TEST_F(RunnerTest, CallerGivingUpEndsTheRun) {
  std::atomic<bool> cancel{false};
  BackgroundRun run(runner_, "sleep 600", &cancel);
  run.started.get_future().wait();
  cancel = true;
  EXPECT_EQ(run.Join().exit_code, -1);
}

TEST(LogFileTest, SaveLoadAndRotate) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("logs/cron");
  auto missing = LoadLog(dir, "job1");
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, "");

  ASSERT_OK(SaveLog(dir, "job1", "first run\n"));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((dir + "/job1.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadLog(dir, "job1").value_or("?"), "first run\n");

  // A log someone left at 2 MiB moves to .1; older generations shift and the fifth goes.
  ASSERT_OK(base::WriteFileAtomic(dir + "/job1.log", std::string(2 << 20, 'a'), 0600));
  for (int n = 1; n <= 5; ++n) {
    ASSERT_OK(base::WriteFileAtomic(dir + "/job1.log." + std::to_string(n),
                                    "gen" + std::to_string(n), 0600));
  }
  ASSERT_OK(SaveLog(dir, "job1", "fresh"));
  EXPECT_EQ(LoadLog(dir, "job1").value_or("?"), "fresh");
  EXPECT_EQ(base::ReadFile(dir + "/job1.log.1").value_or("?").size(), size_t{2 << 20});
  for (int n = 2; n <= 5; ++n) {
    EXPECT_EQ(base::ReadFile(dir + "/job1.log." + std::to_string(n)).value_or("?"),
              "gen" + std::to_string(n - 1));
  }
  // A small log is left alone.
  ASSERT_OK(RotateLog(dir, "job1"));
  EXPECT_EQ(LoadLog(dir, "job1").value_or("?"), "fresh");

  EXPECT_OK(SaveLog("", "job1", "x"));  // logs off
  EXPECT_FALSE(SaveLog(dir, "../escape", "x").has_value());
}

}  // namespace
}  // namespace vt::cron
