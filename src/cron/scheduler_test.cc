#include "cron/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "testing/time_zone.h"

namespace vt::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

base::Time AtTime(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_OK(t) << rfc3339;
  return t.value_or(base::Time());
}

class SchedulerTest : public store::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // scripts run unprivileged
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      base::MutexLock lock(log_mu_);
      // Lines start with the date and time.
      log_.push_back(std::string(line.substr(20, line.size() - 21)));
      log_cv_.notify_all();
    });
    clock_.Set(AtTime("2026-06-10T10:00:05+02:00"));
  }

  // `schedule` is the five fields joined by blanks.
  store::CronJob AddJob(std::string name, std::string command,
                        const std::string& schedule = "* * * * *", bool active = true,
                        std::string owner = "") {
    const std::vector<std::string> f = base::Split(schedule, ' ');
    store::CronJob j{.id = "job-" + name,
                     .name = std::move(name),
                     .command = std::move(command),
                     .minute = f[0],
                     .hour = f[1],
                     .day = f[2],
                     .month = f[3],
                     .weekday = f[4],
                     .active = active,
                     .created_at = clock_.Now(),
                     .owner_id = std::move(owner)};
    EXPECT_OK(store::CreateCronJob(db(), j));
    return j;
  }

  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Join(name);
    EXPECT_OK(base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  std::vector<std::string> Log() {
    base::MutexLock lock(log_mu_);
    return log_;
  }
  // Blocks until a log line equal to `line` has been written (bounded by the test timeout).
  void WaitForLine(const std::string& line) {
    base::MutexLock lock(log_mu_);
    ASSERT_TRUE(log_cv_.wait_for(lock.native(), std::chrono::seconds(30),
                                 [&]() VT_REQUIRES(log_mu_) {
                                   return std::find(log_.begin(), log_.end(), line) != log_.end();
                                 }))
        << "missing log line: " << line;
  }
  int Count(const std::string& line) {
    const std::vector<std::string> log = Log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }

  std::string log_dir() { return dir_.Join("logs/cron"); }
  Scheduler& scheduler(int slots = kScheduledRunSlots) {
    if (!scheduler_) {
      scheduler_ = std::make_unique<Scheduler>(db(), log_dir(), Runner(clock_, ""), clock_, slots);
    }
    return *scheduler_;
  }

  void TearDown() override {
    scheduler_.reset();
    StoreFixture::TearDown();
  }

  base::Mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_ VT_GUARDED_BY(log_mu_);
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, EveryMinuteJobStartsOncePerMinute) {
  const store::CronJob job = AddJob("every", "echo hi");
  Scheduler& s = scheduler();
  for (int tick = 0; tick < 3; ++tick) {  // 10:00:05, :25, :45
    s.Tick();
    clock_.Advance(seconds(20));
  }
  s.WaitForRuns();
  EXPECT_EQ(Count(R"([cron] running job "every" (id=job-every))"), 1);
  clock_.Set(AtTime("2026-06-10T10:01:00+02:00"));
  s.Tick();
  s.Tick();
  s.WaitForRuns();
  EXPECT_EQ(Count(R"([cron] running job "every" (id=job-every))"), 2);

  auto stored = store::GetCronJob(db(), job.id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->last_exit, 0);
  EXPECT_EQ(stored->last_run_at, AtTime("2026-06-10T08:01:00Z"));
  EXPECT_EQ(s.LastOutput(job.id), "hi\n");
  EXPECT_EQ(LoadLog(log_dir(), job.id).value_or("?"), "hi\n");
  EXPECT_EQ(s.NextRun(job.id), AtTime("2026-06-10T10:02:00+02:00"));
}

TEST_F(SchedulerTest, TheTickTaskRunsEverySecondOnTheClock) {
  AddJob("every", "echo hi");
  const std::string started = R"([cron] running job "every" (id=job-every))";
  Scheduler& s = scheduler();
  const base::Clock::MonoTime start = clock_.Monotonic();
  s.Start();
  struct Step {
    base::Duration advance;    // before the tick it wakes
    base::Duration next_tick;  // the deadline of the sleep after it, from Start
    int starts;                // of the job, so far
  } steps[] = {
      {seconds(1), seconds(2), 1},    // 10:00:06, the first tick: the job's minute
      {seconds(1), seconds(3), 1},    // 10:00:07: the same minute again
      {seconds(54), seconds(57), 2},  // 10:01:01: one tick, the missed ones are not made up
  };
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  EXPECT_EQ(clock_.LastSleepDeadline(), start + seconds(1));
  EXPECT_EQ(Count(started), 0);
  uint64_t sleeps = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(sleeps);
    clock_.Advance(step.advance);
    ASSERT_TRUE(clock_.AwaitSleeps(++sleeps));
    EXPECT_EQ(clock_.LastSleepDeadline(), start + step.next_tick);
    s.WaitForRuns();
    EXPECT_EQ(Count(started), step.starts);
  }
  s.Stop();
}

TEST_F(SchedulerTest, OutcomesAreRecordedAndLogged) {
  const store::CronJob fails = AddJob("fails", Script("fail.sh", "echo broken; exit 3"));
  const store::CronJob refused = AddJob("refused", "true");
  const store::CronJob inactive = AddJob("inactive", "true", "* * * * *", false);
  // Only an unchecked update can store a refused command.
  ASSERT_OK(store::UpdateCronJob(db(), refused.id, {{"command", "ls | wc"}}));
  Scheduler& s = scheduler();
  s.Tick();
  s.WaitForRuns();

  const std::vector<std::string> log = Log();
  EXPECT_EQ(Count(R"([cron] job "fails" exited with code 3)"), 1);
  EXPECT_EQ(Count("[cron] job \"refused\" failed to execute: invalid command: command contains "
                  "disallowed character sequence: |"),
            1);
  EXPECT_EQ(Count(R"([cron] running job "inactive" (id=job-inactive))"), 0);
  EXPECT_EQ(store::GetCronJob(db(), fails.id)->last_exit, 3);
  EXPECT_EQ(store::GetCronJob(db(), refused.id)->last_exit, -1);
  EXPECT_EQ(s.LastOutput(fails.id), "broken\n");
  EXPECT_EQ(s.LastOutput(refused.id), "");
  EXPECT_EQ(LoadLog(log_dir(), refused.id).value_or("?"), "");
  EXPECT_FALSE(s.NextRun(inactive.id).has_value());
  EXPECT_EQ(s.AllNextRuns().size(), 2u);
}

TEST_F(SchedulerTest, SlotsBoundScheduledRunsButNotManualOnes) {
  const std::string fifo = dir_.Join("ready");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  AddJob("a-slow", Script("slow.sh", "echo go > " + fifo + "; sleep 600"));
  Scheduler& s = scheduler(1);
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  s.Tick();
  pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1);  // the slow run holds the one slot
  close(fd);
  const store::CronJob quick = AddJob("b-quick", "echo quick");
  s.Tick();  // starts the quick job, which waits for the slot

  // The one slot is held: a manual run goes ahead all the same.
  auto manual = s.RunNow(quick, nullptr);
  ASSERT_OK(manual);
  EXPECT_EQ(manual->output, "quick\n");
  EXPECT_EQ(Count(R"([cron] running job "b-quick" (id=job-b-quick))"), 0);

  // The time limit ends the slow run; only then does the waiting one start.
  clock_.Advance(minutes(5));
  WaitForLine(R"([cron] running job "b-quick" (id=job-b-quick))");
  s.WaitForRuns();
  const std::vector<std::string> log = Log();
  auto pos = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  EXPECT_LT(pos(R"([cron] job "a-slow" exited with code -1)"),
            pos(R"([cron] running job "b-quick" (id=job-b-quick))"));
  EXPECT_EQ(store::GetCronJob(db(), "job-a-slow")->last_exit, -1);
}

TEST_F(SchedulerTest, OwnersShareTheSlotsAndQueuedRunsNeitherStackNorOutliveTheirJobs) {
  // Four slots: one owner holds three at most, the fourth waits for anyone else.
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    AddJob(name, "sleep 600", "* * * * *", true, "operator-a");
  }
  Scheduler& s = scheduler(4);
  s.Tick();
  for (const char* name : {"a1", "a2", "a3"}) {
    WaitForLine(fmt::format("[cron] running job \"{}\" (id=job-{})", name, name));
  }
  EXPECT_EQ(s.queued(), 1u);
  AddJob("b", "echo on time", "* * * * *", true, "operator-b");
  s.Tick();
  WaitForLine(R"([cron] running job "b" (id=job-b))");
  EXPECT_EQ(s.queued(), 1u);

  // The next minute: the runs still going are not started again, the waiting one not queued
  // twice.
  clock_.Set(AtTime("2026-06-10T10:01:00+02:00"));
  s.Tick();
  WaitForLine(R"([cron] job "a1" (id=job-a1) skipped: its previous run is still going)");
  WaitForLine(R"([cron] job "a4" (id=job-a4) skipped: its previous run still waits for a slot)");
  EXPECT_EQ(s.queued(), 1u);

  // Deleted while it waits: dropped at the next tick, and never run once slots are free.
  ASSERT_OK(store::DeleteCronJob(db(), "job-a4"));
  s.Tick();
  WaitForLine(R"([cron] queued run of job "a4" (id=job-a4) dropped: the job was deleted or )"
              "deactivated");
  EXPECT_EQ(s.queued(), 0u);
  s.Stop();
  s.WaitForRuns();
  EXPECT_EQ(Count(R"([cron] running job "a4" (id=job-a4))"), 0);
}

TEST_F(SchedulerTest, StopEndsRunningJobs) {
  const store::CronJob job = AddJob("sleeper", "sleep 600");
  Scheduler& s = scheduler();
  s.Tick();
  WaitForLine(R"([cron] running job "sleeper" (id=job-sleeper))");
  s.Stop();
  s.WaitForRuns();  // returns: the shell was killed, or never started once stopped
  EXPECT_EQ(store::GetCronJob(db(), job.id)->last_exit, -1);
}

TEST_F(SchedulerTest, LocalClockChangesAndRareJobs) {
  testing::ScopedTimeZone zone("Europe/Berlin");
  AddJob("night", "true", "30 2 * * *");
  // Runs more than two years apart: no next run is found, yet the job starts on its minute.
  const store::CronJob leap = AddJob("leap", "true", "0 0 29 2 *");
  Scheduler& s = scheduler();
  struct Case {
    const char* now;
    const char* job;
    int starts;  // of that job, so far
  };
  const Case cases[] = {
      {"2026-10-25T02:30:10+02:00", "night", 1}, {"2026-10-25T02:30:50+02:00", "night", 1},
      {"2026-10-25T02:30:10+01:00", "night", 2},  // the repeated hour: another instant
      {"2027-03-28T03:30:00+02:00", "night", 2},  // the skipped hour: no 02:30 that day
      {"2028-02-29T00:00:20+01:00", "leap", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    clock_.Set(AtTime(c.now));
    s.Tick();
    s.WaitForRuns();
    EXPECT_EQ(Count(fmt::format("[cron] running job \"{}\" (id=job-{})", c.job, c.job)), c.starts);
  }
  // The entry of an earlier tick stays when a later search finds nothing.
  EXPECT_EQ(s.NextRun(leap.id), AtTime("2028-02-29T00:00:00+01:00"));
}

TEST_F(SchedulerTest, StartLoadsLastOutputsAndNextRuns) {
  testing::ScopedTimeZone zone("Europe/Berlin");
  const store::CronJob active = AddJob("active", "true", "0 3 * * *");
  const store::CronJob paused = AddJob("paused", "true", "0 3 * * *", false);
  ASSERT_OK(SaveLog(log_dir(), active.id, "active said\n"));
  ASSERT_OK(SaveLog(log_dir(), paused.id, "paused said\n"));
  Scheduler& s = scheduler();
  s.Start();
  s.Stop();
  EXPECT_EQ(s.LastOutput(active.id), "active said\n");
  EXPECT_EQ(s.LastOutput(paused.id), "paused said\n");
  EXPECT_EQ(s.NextRun(active.id), AtTime("2026-06-11T03:00:00+02:00"));
  EXPECT_FALSE(s.NextRun(paused.id).has_value());
}

TEST(CronLogDirTest, DefaultsWithoutALogDirectory) {
  EXPECT_EQ(CronLogDir(""), "/var/log/morvek/cron");
  EXPECT_EQ(CronLogDir("/srv/logs"), "/srv/logs/cron");
}

}  // namespace
}  // namespace vt::cron
