/*
 * Tests PeriodicTask on a fake clock, so a tick falls due only when a test advances the time. The
 * task runs its passes on another thread. The first and last tests therefore wait in AwaitSleeps
 * after each Advance that makes a pass due, and only then read the run count, the failures or the
 * next deadline. The middle test has no tick to wait for and synchronises on an atomic flag
 * instead.
 */
#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "testing/fake_clock.h"

namespace vt::base {
namespace {

using std::chrono::minutes;

// The choice of first run shifts only the count: the runs go 1, 2, 3 when starting at once and 0,
// 1, 2 otherwise, while the deadlines are 10, 20 and 50 minutes after t0 in both cases.
TEST(PeriodicTaskTest, SchedulesUnderTheFakeClock) {
  struct Case {
    const char* name;
    PeriodicTask::FirstRun first;
    int runs_at_start;
  } cases[] = {
      {"at start", PeriodicTask::FirstRun::kAtStart, 1},
      {"after one interval", PeriodicTask::FirstRun::kAfterInterval, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    std::atomic<int> runs = 0;
    PeriodicTask task("[test] task", clock, minutes(10), c.first, [&](std::stop_token) { ++runs; });
    const auto t0 = clock.Monotonic();
    task.Start();
    task.Start();  // Running already: no second thread.
    // The first sleep follows the pass at start, if there is one, so the count below is settled.
    ASSERT_TRUE(clock.AwaitSleeps(1));
    EXPECT_EQ(runs, c.runs_at_start);
    EXPECT_EQ(clock.LastSleepDeadline(), t0 + minutes(10));

    clock.Advance(minutes(10) - std::chrono::nanoseconds(1));
    EXPECT_EQ(runs, c.runs_at_start);  // One nanosecond early wakes nothing.
    clock.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(clock.AwaitSleeps(2));
    EXPECT_EQ(runs, c.runs_at_start + 1);
    EXPECT_EQ(clock.LastSleepDeadline(), t0 + minutes(20));

    // A late wake-up (at 45 minutes) runs one pass, not one for each tick it missed (20, 30 and
    // 40), and keeps to the grid of ticks.
    clock.Advance(minutes(35));
    ASSERT_TRUE(clock.AwaitSleeps(3));
    EXPECT_EQ(runs, c.runs_at_start + 2);
    EXPECT_EQ(clock.LastSleepDeadline(), t0 + minutes(50));

    EXPECT_TRUE(task.running());
    task.Stop();  // Wakes the sleeper without advancing the clock.
    EXPECT_FALSE(task.running());
    task.Stop();
    EXPECT_EQ(runs, c.runs_at_start + 2);
  }
}

TEST(PeriodicTaskTest, PassSeesTheStopRequest) {
  testing::FakeClock clock;
  std::atomic<bool> saw_stop = false;
  std::atomic<bool> in_pass = false;
  PeriodicTask task("[test] task", clock, minutes(1), PeriodicTask::FirstRun::kAtStart,
                    [&](std::stop_token stop) {
                      in_pass = true;
                      in_pass.notify_all();
                      // A long pass that ends at the stop request.
                      std::mutex mu;
                      std::condition_variable_any cv;
                      std::unique_lock lock(mu);
                      // The predicate is never true, so only the stop request can end this wait.
                      // That takes condition_variable_any, whose wait accepts a stop token.
                      cv.wait(lock, stop, [] { return false; });
                      saw_stop = stop.stop_requested();
                    });
  task.Start();
  // Without this wait Stop could come before the pass had begun, and the test would not show that
  // a running pass sees the request.
  in_pass.wait(false);
  task.Stop();
  EXPECT_TRUE(saw_stop);
}

// A pass that throws is logged and the task goes on at its next tick; passes that keep
// throwing list the task as failing until one returns.
TEST(PeriodicTaskTest, AFaultIsLoggedAndTheTaskGoesOn) {
  std::string log;
  std::mutex log_mu;
  SetLogSink([&](LogStream, std::string_view line) {
    std::lock_guard lock(log_mu);
    log += line;
  });
  // Yields the failure count under which the task is listed, or 0 when it is not listed.
  auto failing = [] {
    for (const FailingTask& t : FailingTasks()) {
      if (t.name == "[test] faulty") return t.failures;
    }
    return 0;
  };
  testing::FakeClock clock;
  std::atomic<int> runs = 0;
  // Passes 1 to 4 throw and pass 5 returns.
  std::atomic<int> throw_until = 4;
  PeriodicTask task("[test] faulty", clock, minutes(1), PeriodicTask::FirstRun::kAtStart,
                    [&](std::stop_token) {
                      if (++runs <= throw_until) throw std::runtime_error("boom");
                    });
  task.Start();
  ASSERT_TRUE(clock.AwaitSleeps(1));
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.consecutive_failures(), 1);
  // One failure is counted by the task but does not list it yet; after three it is listed.
  EXPECT_EQ(failing(), 0);
  for (int sleeps = 2; sleeps <= 3; ++sleeps) {
    clock.Advance(minutes(1));
    ASSERT_TRUE(clock.AwaitSleeps(sleeps));
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(failing(), 3);
  {
    const auto all = FailingTasks();
    for (const auto& t : all) {
      if (t.name == "[test] faulty") {
        EXPECT_EQ(t.last_fault, "boom");
      }
    }
  }
  clock.Advance(minutes(1));
  ASSERT_TRUE(clock.AwaitSleeps(4));
  EXPECT_EQ(failing(), 4);
  clock.Advance(minutes(1));  // the fifth pass returns
  ASSERT_TRUE(clock.AwaitSleeps(5));
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(task.consecutive_failures(), 0);
  EXPECT_EQ(failing(), 0);
  EXPECT_TRUE(task.running());
  task.Stop();
  {
    std::lock_guard lock(log_mu);
    EXPECT_NE(log.find("[test] faulty panic recovered: boom"), std::string::npos) << log;
    // The search above is met by the line of any failed pass; this one needs the running count of
    // the fourth.
    EXPECT_NE(log.find("[test] faulty panic recovered: boom (4 failed passes in a row)"),
              std::string::npos)
        << log;
  }
  // The sink refers to log and log_mu, which end with this scope, so it is replaced first.
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace vt::base
